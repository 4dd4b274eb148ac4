// usage.h - the monitor's help text and exit codes.
#ifndef KORVANE_MONITOR_USAGE_H
#define KORVANE_MONITOR_USAGE_H

namespace korvane::monitor {

// The monitor's own outcomes; otherwise it exits with the program's code.
enum ExitCode : int {
    kExitUsage = 2,         // bad command line
    kExitCannotStart = 3,   // the program could not be started
    kExitCannotOpenOut = 4, // the --out file could not be created
    kExitDebugFailure = 5,  // waiting for debug events failed
};

// One line, without line end, for error messages.
extern const char kUsageLine[];
// The whole text that --help prints.
extern const char kUsageText[];

}  // namespace korvane::monitor

#endif
