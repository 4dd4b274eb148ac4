// text_encoding.h - turns the system's text encodings into UTF-8.
#ifndef KORVANE_MONITOR_TEXT_ENCODING_H
#define KORVANE_MONITOR_TEXT_ENCODING_H

#include <string>
#include <string_view>

namespace korvane::monitor {

// How a debuggee's message was sent: OutputDebugStringA's bytes are UTF-8
// when they form UTF-8 (Korvane's file names and settings), else in the
// system's ANSI code page; OutputDebugStringW's text has already been made
// UTF-8.
enum class TextEncoding { Ansi, Utf8 };

// `text` in the ANSI code page (CP_ACP: the debuggee's, on the same system),
// as UTF-8. ASCII comes back unchanged.
std::string AnsiToUtf8(std::string_view text);

// UTF-16 text as UTF-8.
std::string WideToUtf8(const wchar_t* text, size_t length);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool IsUtf8(std::string_view text);

// One line of a saved capture as UTF-8: a line that is not UTF-8 was sent
// narrow, so it is read in the ANSI code page.
std::string CaptureLineToUtf8(std::string_view line);

}  // namespace korvane::monitor

#endif
