// debug_help_checked.cpp - the dbghelp call that only the checked build
// makes, kept apart so the release image does not carry it.
#include "symbols/debug_help.h"

#include <windows.h>

namespace korvane::debug_help {

// Published by dbghelp since 6.5; an older one keeps the modules it has.
void RefreshModules(void* process) {
    using Refresh = BOOL(WINAPI*)(HANDLE);
    if (auto refresh = reinterpret_cast<Refresh>(FindEntryPoint("SymRefreshModuleList"))) refresh(process);
}

}  // namespace korvane::debug_help
