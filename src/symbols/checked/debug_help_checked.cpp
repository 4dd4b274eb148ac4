// debug_help_checked.cpp - the dbghelp call that only the checked build
// makes, kept apart so the release image does not carry it.
#include "symbols/debug_help.h"

#include <windows.h>
#include <dbghelp.h>

// Published by dbghelp since 6.5; MinGW's header does not declare it.
extern "C" BOOL WINAPI SymRefreshModuleList(HANDLE process);

namespace korvane::debug_help {

void RefreshModules(void* process) { SymRefreshModuleList(process); }

}  // namespace korvane::debug_help
