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
    DWORD exitCode = 0;  // the program's own, when Exited
    DWORD error = 0;     // GetLastError of the failure otherwise
};

// Starts `commandLine` (its first token names the program, searched as
// CreateProcess searches) under the debugger, inheriting the monitor's
// standard handles and with `environment` as its whole environment, and handles its debug events
// until it has ended (with `followChildren`, until every process of its tree has ended). Messages
// go to `sink`; a process dying of an exception gets a line on `crashOutput`. Breakpoints and
// exceptions are handled as follows:
// - the first breakpoint of each process (the loader's; a 64-bit debugger
//   also sees a WOW64 one) is continued as handled, since nothing else
//   expects it;
// - a first-chance breakpoint on a thread whose last message was the
//   checked DLL's "korvane: allocation number N (S bytes)" with its stack
//   (KORVANE_BREAK_ON_ALLOC) gets a line on `crashOutput` and is continued
//   as handled, so the program goes on past it;
// - every other first-chance exception goes on to the debuggee's own
//   handlers unhandled;
// - a second-chance exception gets the crash report (crash_report.h) on
//   `crashOutput` and in the capture, and is left unhandled, so the
//   process ends with the exception code as its exit code.
DebugRunResult RunUnderDebugger(const std::wstring& commandLine, const Environment& environment,
                                bool followChildren, MessageSink& sink, HANDLE crashOutput);

// The COFF file header of an image file (its machine and characteristics),
// read from the PE header at the file's start; false when the file is no
// PE image or cannot be read. Moves the file's position.
bool ReadImageFileHeader(HANDLE file, IMAGE_FILE_HEADER& header);

// The machine an image file is built for (IMAGE_FILE_MACHINE_I386,
// IMAGE_FILE_MACHINE_AMD64, ...), or 0.
WORD ImageMachine(HANDLE file);

// The line for a child process that a 32-bit debugger cannot follow, with
// line end.
std::string UnfollowedChildLine(DWORD processId, WORD machine);

// The line for the checked DLL's breakpoint, with line end; `announced` is
// "allocation number N (S bytes)".
std::string BreakpointLine(DWORD processId, const std::string& announced);

// The line for the first misuse's breakpoint (KORVANE_BREAK_ON_MISUSE),
// after which the program is ended; with line end.
std::string MisuseStopLine(DWORD processId);

}  // namespace korvane::monitor

#endif
