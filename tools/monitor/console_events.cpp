/*
 * Routes the process's console events to the report gate through a global pointer, since the
 * system passes a handler nothing but the event type.
 */
#include "monitor/console_events.h"

#include <atomic>

namespace korvane::monitor {

namespace {
std::atomic<ReportGate*> installedReports{nullptr};

BOOL WINAPI HandleConsoleEvent(DWORD type) {
    ReportGate* reports = installedReports.load();
    return reports != nullptr ? OnConsoleEvent(type, *reports) : FALSE;
}
}  // namespace

BOOL OnConsoleEvent(DWORD type, ReportGate& reports) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    reports.WriteNow();
    return FALSE;
}

bool InstallConsoleHandler(ReportGate& reports) {
    // Stored before the handler is installed, so the first event already finds it.
    installedReports.store(&reports);
    return SetConsoleCtrlHandler(HandleConsoleEvent, TRUE) != FALSE;
}

}  // namespace korvane::monitor
