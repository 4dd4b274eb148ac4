// crash_line.h - recognises the lines of korvane-monitor's crash report by
// their text: the head line, and the lines under it.
#ifndef KORVANE_REPORT_CRASH_LINE_H
#define KORVANE_REPORT_CRASH_LINE_H

#include <string_view>

#include "report/capture.h"

namespace korvane::report {

// "korvane-monitor: process P died of exception 0xCODE (NAME[ KIND 0xADDR])
// at 0xAT in thread T": true and `crash`'s head fields set, or false.
bool ParseCrashHead(std::string_view body, Crash& crash);

// One line after the head, added to `crash`: a frame, "... N frames left
// out ...", "(FUNCTION calls itself N times)", "(stack walk stopped:
// REASON)" or the hint ("the address ..."). False when it is none of them:
// the report has ended before it. `ended` is set after the hint, its last
// line.
bool AddCrashLine(std::string_view body, Crash& crash, bool& ended);

}  // namespace korvane::report

#endif
