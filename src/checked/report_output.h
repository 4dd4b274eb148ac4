// report_output.h - where the checked DLL's messages go: every "korvane: "
// message and its lines to the debugger output, one output call a line,
// and, when KORVANE_REPORT_FILE names a file, appended to it as well. The
// file is opened at load (created when missing), not in the middle of a
// report at exit, and kept open; a path that cannot be opened is reported
// then, on the debugger output, and the run goes on without the file.
#ifndef KORVANE_CHECKED_REPORT_OUTPUT_H
#define KORVANE_CHECKED_REPORT_OUTPUT_H

#include <stdint.h>

#include "symbols/symbol_lookup.h"

namespace korvane::pool::checked {

constexpr uint32_t kReportLineBytes = 2200;  // a frame line: two 1,023-character names
constexpr uint32_t kEchoBytes = 1100;
// The reports name files and functions in UTF-8, as the monitor reads them.
constexpr symbols::NameForm kReportNames =
    symbols::NameForm::kUtf8;  // a setting's value as a message shows it

void Emit(const char* text);
void EmitFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// At load, before any other message: opens the file at `path` (UTF-8), or
// reports that it cannot be opened.
void OpenReportFile(const char* path);

// A setting's value as a message shows it: every control character (a line
// break included, which would start a line of its own in the stream the
// monitor reads) as \xHH; cut with "..." to fit `room` bytes, terminated.
void EscapeValue(const char* value, char* target, uint32_t room);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_REPORT_OUTPUT_H
