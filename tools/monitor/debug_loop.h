// debug_loop.h - runs a program as the monitor's debuggee.
#ifndef KORVANE_MONITOR_DEBUG_LOOP_H
#define KORVANE_MONITOR_DEBUG_LOOP_H

#include <windows.h>

#include <string>

#include "monitor/environment.h"
#include "monitor/message_sink.h"

namespace korvane::monitor {

struct DebugRunResult {
    enum class Outcome { Exited, CouldNotStart, LoopFailed };
    Outcome outcome = Outcome::Exited;
    DWORD exitCode = 0;   // the program's own, when Exited
    DWORD error = 0;      // GetLastError of the failure otherwise
};

// Starts `commandLine` (its first token names the program, searched as
// CreateProcess searches) under the debugger, inheriting the monitor's
// standard handles and with `environment` as its whole environment, and handles its debug events until it has ended (with
// `followChildren`, until every process of its tree has ended). Messages go
// to `sink`; a process dying of an exception gets a line on `crashOutput`.
// Breakpoints and exceptions are handled as follows:
// - the first breakpoint of each process (the loader's; a 64-bit debugger
//   also sees a WOW64 one) is continued as handled, since nothing else
//   expects it;
// - every other first-chance exception goes on to the debuggee's own
//   handlers unhandled;
// - a second-chance exception is reported and left unhandled, so the
//   process ends with the exception code as its exit code.
DebugRunResult RunUnderDebugger(const std::wstring& commandLine, const Environment& environment,
                                bool followChildren, MessageSink& sink, HANDLE crashOutput);

// The crash line, with line end.
std::string CrashLine(DWORD processId, DWORD code, const void* address);

}  // namespace korvane::monitor

#endif
