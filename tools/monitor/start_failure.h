// start_failure.h - why a debuggee ended before its entry point ran: a DLL
// or an entry point that its imports name and the loader did not find.
#ifndef KORVANE_MONITOR_START_FAILURE_H
#define KORVANE_MONITOR_START_FAILURE_H

#include <windows.h>

#include <string>

#include "monitor/process_modules.h"

namespace korvane::monitor {

constexpr DWORD kDllNotFound = 0xC0000135;         // STATUS_DLL_NOT_FOUND
constexpr DWORD kEntryPointNotFound = 0xC0000139;  // STATUS_ENTRYPOINT_NOT_FOUND
constexpr DWORD kWineNotFound = 53;  // Wine's exit code for the same (ERROR_BAD_NETPATH)

// The cause, found in the import tables of the program and of each module
// that did load, against the modules that the debug events reported:
// "NAME, imported by MODULE, was not found" or "the function F, imported by
// MODULE from NAME, was not found"; "" when every import is there.
std::string MissingImport(const ModuleList& modules, uint32_t programBase);

// "korvane-monitor: process P could not start: CAUSE\n" for a process that
// ended with `exitCode`, or "" when it is no code of a start that failed
// (or Wine's code, and no import is missing).
std::string StartFailureLine(DWORD processId, DWORD exitCode, const ModuleList& modules,
                             uint32_t programBase);

}  // namespace korvane::monitor

#endif
