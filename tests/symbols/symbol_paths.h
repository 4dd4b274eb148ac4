// symbol_paths.h - what Wine's dbghelp reports for this machine's files.
#ifndef KORVANE_TEST_SYMBOL_PATHS_H
#define KORVANE_TEST_SYMBOL_PATHS_H

#include <windows.h>

#include <string>

#include "support/dos_path.h"

namespace korvane::test {

// The image path of a loaded module, as the loader (and dbghelp) has it.
inline std::string ModulePath(HMODULE module) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    return std::string(path, length);
}

inline HMODULE KorvaneModule() { return GetModuleHandleA("Korvane.dll"); }

}  // namespace korvane::test

#endif
