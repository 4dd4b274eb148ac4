// crash_report.h - what the monitor writes when a debuggee dies of an
// exception that nothing handled: the head line, the faulting thread's
// stack, and a hint about the address. Everything is read from outside
// the process, with ReadProcessMemory alone.
#ifndef KORVANE_MONITOR_CRASH_REPORT_H
#define KORVANE_MONITOR_CRASH_REPORT_H

#include <windows.h>

#include <string>

#include "monitor/process_modules.h"
#include "symbols/process_frames.h"

namespace korvane::monitor {

struct CrashedThread {
    HANDLE process = nullptr;
    DWORD processId = 0;
    HANDLE thread = nullptr;  // null when the thread is gone
    DWORD threadId = 0;
};

// The whole report, its lines each with a line end. Frames resolve through
// `resolver` (DWARF of the module files, then the symbol handler on the
// process); may be null. Only the frames shown are looked up.
std::string CrashReport(const CrashedThread& crashed, const EXCEPTION_RECORD& record,
                        ModuleList& modules, symbols::ProcessFrames* resolver);

}  // namespace korvane::monitor

#endif
