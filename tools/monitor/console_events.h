// console_events.h - what the monitor does when its console sends it an
// event: Ctrl+C, Ctrl+Break, or the console going away.
#ifndef KORVANE_MONITOR_CONSOLE_EVENTS_H
#define KORVANE_MONITOR_CONSOLE_EVENTS_H

#include <windows.h>

#include "monitor/report_gate.h"

namespace korvane::monitor {

// Ctrl+C and Ctrl+Break reach the debuggee as well; it decides whether the
// run ends, and the monitor reports how it ended (and writes its reports
// then): TRUE, so that the system does not end the monitor. Any other event
// means the console is going away and the system ends the monitor once this
// returns, so the reports are written first (or a write in progress is
// waited for) and the answer is FALSE.
BOOL OnConsoleEvent(DWORD type, ReportGate& reports);

// Makes OnConsoleEvent with `reports` the process's console handler.
// `reports` must live until the process ends: a handler runs on a thread of
// its own and may still be running while the process exits.
bool InstallConsoleHandler(ReportGate& reports);

}  // namespace korvane::monitor

#endif
