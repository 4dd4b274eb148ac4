#include "monitor/options.h"

namespace korvane::monitor {

namespace {
std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}

ParsedOptions Failure(const std::string& error) {
    ParsedOptions parsed;
    parsed.error = error;
    return parsed;
}
}  // namespace

ParsedOptions ParseOptions(const std::vector<std::wstring>& arguments) {
    ParsedOptions parsed;
    MonitorOptions& options = parsed.options;
    size_t next = 0;
    while (next < arguments.size()) {
        const std::wstring& argument = arguments[next];
        if (argument.size() < 2 || argument[0] != L'-') break;  // the program ("-" too)
        ++next;
        if (argument == L"--") break;
        if (argument == L"--pid") {
            options.pidPrefix = true;
        } else if (argument == L"--children") {
            options.followChildren = true;
        } else if (argument == L"--help" || argument == L"-h") {
            options.showHelp = true;
            parsed.ok = true;
            return parsed;
        } else if (argument == L"--out") {
            if (next == arguments.size() || arguments[next].empty())
                return Failure("--out needs a file name");
            options.outFile = arguments[next++];
        } else {
            return Failure("unknown option " + Narrow(argument));
        }
    }
    if (next == arguments.size()) return Failure("no program given");
    options.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next),
                           arguments.end());
    parsed.ok = true;
    return parsed;
}

}  // namespace korvane::monitor
