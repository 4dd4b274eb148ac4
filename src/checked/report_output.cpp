// report_output.cpp - see report_output.h.
#include "checked/report_output.h"

#include <stdarg.h>

#include "module/platform.h"

namespace korvane::pool::checked {
namespace {

void* reportFile;  // set at load, before any other thread can emit

}  // namespace

void Emit(const char* text) {
    os::DebugOutput(text);
    if (reportFile != nullptr) os::AppendToFile(reportFile, text);
}

void EmitFormat(const char* format, ...) {
    char line[kReportLineBytes];
    va_list arguments;
    va_start(arguments, format);
    os::FormatBounded(line, kReportLineBytes, format, arguments);
    va_end(arguments);
    Emit(line);
}

void EscapeValue(const char* value, char* target, uint32_t room) {
    if (room == 0) return;
    static const char kHex[] = "0123456789ABCDEF";
    constexpr char kCut[] = "...";
    uint32_t at = 0, i = 0;
    for (; value[i] != '\0'; ++i) {
        // Unsigned, because bytes of UTF-8 sequences would be negative in a signed char: they
        // would pass for control characters and index kHex below its start.
        const unsigned char byte = static_cast<unsigned char>(value[i]);
        const bool control = byte < 0x20 || byte == 0x7F;
        const uint32_t width = control ? 4 : 1;
        // sizeof kCut counts the terminator, so each step leaves room for "..." and the final
        // zero. With 1,100 bytes, plain text stops after 1,096 characters, and the cut mark and
        // terminator fill the last four.
        if (at + width + sizeof kCut > room) break;
        if (!control) {
            target[at++] = value[i];
            continue;
        }
        // A line feed, 0x0A, becomes the four characters \x0A.
        target[at++] = '\\';
        target[at++] = 'x';
        target[at++] = kHex[byte >> 4];
        target[at++] = kHex[byte & 15];
    }
    // Not at the terminator means that the loop broke off early, so the cut mark is due.
    if (value[i] != '\0')
        for (const char c : kCut)
            if (c != '\0') target[at++] = c;
    target[at] = '\0';
}

void OpenReportFile(const char* path) {
    reportFile = os::OpenAppendFile(path);
    // From here on reportFile is null, so the message below reaches the debugger output alone.
    if (reportFile != nullptr) return;
    char shown[kEchoBytes];
    EscapeValue(path, shown, kEchoBytes);
    EmitFormat(
        "korvane: KORVANE_REPORT_FILE=%s cannot be opened; messages go to the debugger output "
        "only\n",
        shown);
}

}  // namespace korvane::pool::checked
