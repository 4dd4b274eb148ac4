// debug_help_import.cpp - the checked build's dbghelp.dll: an import of the
// DLL (debug_help_library.h), so the loader initialises dbghelp before this
// module and detaches it after; the leak report at this module's detach
// then calls a dbghelp that is still whole. Its handle is found without the
// loader: the region that holds one of its entry points starts at its base.
#include "symbols/debug_help_library.h"

#include <windows.h>
#include <dbghelp.h>

namespace korvane::debug_help {

LibraryFound FindDebugHelpLibrary(void** library) {
    MEMORY_BASIC_INFORMATION region;
    const void* entry = reinterpret_cast<const void*>(&SymGetOptions);  // through the import table
    if (VirtualQuery(entry, &region, sizeof region) == 0 || region.AllocationBase == nullptr)
        return LibraryFound::kMissing;
    *library = region.AllocationBase;
    return LibraryFound::kFound;
}

}  // namespace korvane::debug_help
