// usage.h - the monitor's help text and exit codes.
#ifndef KORVANE_MONITOR_USAGE_H
#define KORVANE_MONITOR_USAGE_H

namespace korvane::monitor {

// The monitor's own outcomes; otherwise it exits with the program's code.
enum ExitCode : int {
    kExitGrowth = 1,        // --diff --fail-on-growth: the live total grew by more
    kExitLeaks = 1,         // --fail-on-leaks: more bytes leaked
    kExitMisuse = 1,        // --fail-on-misuse: misuse was reported
    kExitUsage = 2,         // bad command line
    kExitCannotStart = 3,   // the program could not be started
    kExitFileFailure = 4,   // an --out, --html or --json file could not be created or written
    kExitDebugFailure = 5,  // waiting for debug events failed
    kExitCannotRead = 6,    // a capture file could not be read
    kExitNoReport = 7,      // --diff: no allocation report; --fail-on-leaks: no leak report
};

// One line, without line end, for error messages.
extern const char kUsageLine[];
// The whole text that --help prints.
extern const char kUsageText[];

}  // namespace korvane::monitor

#endif
