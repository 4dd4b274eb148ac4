// command_line.h - builds a debuggee's command line from separate arguments.
#ifndef KORVANE_MONITOR_COMMAND_LINE_H
#define KORVANE_MONITOR_COMMAND_LINE_H

#include <string>
#include <vector>

namespace korvane::monitor {

// Quotes one argument so that the C run-time's parser (and
// CommandLineToArgvW) gives it back unchanged: left bare when it has no
// blank or quote, else in quotes with backslashes doubled where they precede
// a quote or the closing quote.
std::wstring QuoteArgument(const std::wstring& argument);

// The program and its arguments, each quoted, separated by single spaces.
std::wstring BuildCommandLine(const std::vector<std::wstring>& command);

}  // namespace korvane::monitor

#endif
