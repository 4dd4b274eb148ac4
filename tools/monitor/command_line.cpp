/*
 * Joins separate arguments into one command line, quoting each where needed so that the receiving
 * program splits it into the same arguments.
 */
#include "monitor/command_line.h"

namespace korvane::monitor {

namespace {
bool NeedsQuotes(const std::wstring& argument) {
    // An empty argument would vanish between the spaces if it weren't written as "".
    return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}
}  // namespace

std::wstring QuoteArgument(const std::wstring& argument) {
    if (!NeedsQuotes(argument)) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        size_t copies = c == L'"' ? backslashes * 2 + 1 : backslashes;
        // One backslash before a quote becomes 1 * 2 + 1 = 3: two stand for the backslash, the
        // third escapes the quote.
        quoted.append(copies, L'\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    quoted.append(backslashes * 2, L'\\');  // they precede the closing quote
    quoted.push_back(L'"');
    return quoted;
}

std::wstring BuildCommandLine(const std::vector<std::wstring>& command) {
    std::wstring line;
    for (const std::wstring& argument : command) {
        if (!line.empty()) line.push_back(L' ');
        line += QuoteArgument(argument);
    }
    return line;
}

}  // namespace korvane::monitor
