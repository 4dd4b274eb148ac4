// symbol_paths.h - what Wine's dbghelp reports for this machine's files.
#ifndef KORVANE_TEST_SYMBOL_PATHS_H
#define KORVANE_TEST_SYMBOL_PATHS_H

#include <windows.h>

#include <string>

namespace korvane::test {

// A source path as dbghelp gives it back: the Unix path on Wine's Z: drive.
inline std::string DosPath(const char* unixPath) {
    std::string path = std::string("Z:") + unixPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// The image path of a loaded module, as the loader (and dbghelp) has it.
inline std::string ModulePath(HMODULE module) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    return std::string(path, length);
}

inline HMODULE KorvaneModule() { return GetModuleHandleA("Korvane.dll"); }

}  // namespace korvane::test

#endif
