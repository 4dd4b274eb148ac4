// options.h - the monitor's command-line options.
#ifndef KORVANE_MONITOR_OPTIONS_H
#define KORVANE_MONITOR_OPTIONS_H

#include <string>
#include <vector>

namespace korvane::monitor {

struct MonitorOptions {
    std::wstring outFile;               // empty: standard output only
    bool pidPrefix = false;             // "[PID] " before each message
    bool followChildren = false;        // debug the program's descendants too
    bool showHelp = false;
    std::vector<std::wstring> command;  // the program, then its arguments
};

struct ParsedOptions {
    bool ok = false;
    MonitorOptions options;
    std::string error;  // one line without line end, when !ok
};

// Options come before the program; everything from the program on belongs
// to the debuggee. `arguments` excludes the monitor's own name.
ParsedOptions ParseOptions(const std::vector<std::wstring>& arguments);

}  // namespace korvane::monitor

#endif
