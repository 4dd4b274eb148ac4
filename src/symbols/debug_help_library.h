// debug_help_library.h - where the debug-help door (debug_help.cpp) gets
// dbghelp.dll from. Each build has its own answer:
//   the release build (debug_help_load.cpp) loads it at the first call that
//     needs it, and never inside the module loader;
//   the checked build (checked/debug_help_import.cpp) imports it, so that
//     the loader starts dbghelp before the DLL and ends it after: the leak
//     report, made at the DLL's detach, finds it whole. Nothing is loaded.
#ifndef KORVANE_SYMBOLS_DEBUG_HELP_LIBRARY_H
#define KORVANE_SYMBOLS_DEBUG_HELP_LIBRARY_H

namespace korvane::debug_help {

enum class LibraryFound { kFound, kMissing, kNotNow };

// The module handle of dbghelp.dll in `*library` (kFound); kMissing when
// there is none; kNotNow, with nothing loaded, when this call may not load
// it (the calling thread is inside the module loader) and a later one may.
LibraryFound FindDebugHelpLibrary(void** library);

}  // namespace korvane::debug_help

#endif  // KORVANE_SYMBOLS_DEBUG_HELP_LIBRARY_H
