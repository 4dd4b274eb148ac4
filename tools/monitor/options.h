// options.h - the monitor's command-line options.
#ifndef KORVANE_MONITOR_OPTIONS_H
#define KORVANE_MONITOR_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::monitor {

enum class MonitorMode {
    Run,     // run a program and show its output
    Render,  // --from: write --html/--json from a saved capture
    Diff,    // --diff: compare allocation reports of saved captures
};

struct MonitorOptions {
    MonitorMode mode = MonitorMode::Run;
    std::wstring outFile;                 // empty: standard output only
    std::wstring htmlFile;                // empty: no page
    std::wstring jsonFile;                // empty: no JSON
    std::wstring fromFile;                // Render: the saved capture
    std::vector<std::wstring> diffFiles;  // Diff: BEFORE [AFTER]
    std::optional<int64_t> failOnGrowth;  // Diff: exit 1 above this many bytes of growth
    std::optional<int64_t> failOnLeaks;   // Run, Render: exit 1 above this many leaked bytes
    bool failOnMisuse = false;            // Run, Render: exit 1 when any misuse was reported
    bool pidPrefix = false;               // "[PID] " before each message
    bool followChildren = false;          // debug the program's descendants too
    bool debugHeap = false;               // leave the system's debug heap on for the program
    bool showHelp = false;
    std::vector<std::wstring> command;  // the program, then its arguments
};

struct ParsedOptions {
    bool ok = false;
    MonitorOptions options;
    std::string error;  // one line without line end, when !ok
};

// Options come before the program; everything from the program on belongs
// to the debuggee. `--diff` takes the rest of the line as its files.
// `arguments` excludes the monitor's own name.
ParsedOptions ParseOptions(const std::vector<std::wstring>& arguments);

}  // namespace korvane::monitor

#endif
