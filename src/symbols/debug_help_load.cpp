// debug_help_load.cpp - the release build's dbghelp.dll, loaded at the
// first call that needs it (debug_help_library.h). Not an import: a missing
// or too old dbghelp.dll then means "no session" rather than a program that
// cannot load, and no dbghelp code runs before the client asks for symbols.
#include "symbols/debug_help_library.h"

#include <windows.h>

#include "module/platform.h"

namespace korvane::debug_help {

// The application's folder, System32 and folders the program added, never
// the current directory. Systems without the search flags (Windows 7
// before KB2533623) refuse them; they get the classic search order.
// Inside the module loader (another module's DllMain, say) a load is a
// documented deadlock: that call finds nothing, and a later one loads it.
LibraryFound FindDebugHelpLibrary(void** library) {
    if (os::InsideLoader()) return LibraryFound::kNotNow;
    HMODULE module = LoadLibraryExA("dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module && GetLastError() == ERROR_INVALID_PARAMETER) module = LoadLibraryA("dbghelp.dll");
    *library = module;
    return module ? LibraryFound::kFound : LibraryFound::kMissing;
}

}  // namespace korvane::debug_help
