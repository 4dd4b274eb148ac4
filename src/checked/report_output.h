// report_output.h - where the checked DLL's messages go: every "korvane: "
// message and its lines to the debugger output, one output call a line,
// and, when KORVANE_REPORT_FILE names a file, appended to it as well. The
// file is opened at the first message (created when missing) and kept
// open; a path that cannot be opened is reported once, on the debugger
// output, and the run goes on without the file.
#ifndef KORVANE_CHECKED_REPORT_OUTPUT_H
#define KORVANE_CHECKED_REPORT_OUTPUT_H

#include <stdint.h>

namespace korvane::pool::checked {

constexpr uint32_t kReportLineBytes = 2200;  // a frame line: two 1,023-character names

void Emit(const char* text);
void EmitFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The file's path, copied; set once, at load, before any message.
void SetReportFile(const char* path);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_REPORT_OUTPUT_H
