// leak_gate.h - --fail-on-leaks: the exit code from the leak reports that a
// run or a saved capture holds.
#ifndef KORVANE_MONITOR_LEAK_GATE_H
#define KORVANE_MONITOR_LEAK_GATE_H

#include <cstdint>
#include <optional>
#include <string>

#include "report/capture.h"

namespace korvane::monitor {

struct LeakVerdict {
    int exitCode = 0;
    std::string message;  // a line for standard error without line end, or empty
};

// The leaked bytes of a capture: the sum over its leak reports (one per
// process, with --children), from each summary, or from its groups when the
// summary did not parse. Each report's figure is unsigned 32-bit, and the
// sum may pass 4 GiB. None when it holds no leak report.
std::optional<uint64_t> LeakedBytes(const report::Capture& capture);

// The exit code once the gate has looked: 1 when the leaked bytes exceed
// `limit`; otherwise `ownCode` (the program's, or 0 for --from), but 7 in
// place of a 0 when no leak report arrived, since the gate then saw nothing.
LeakVerdict JudgeLeaks(const report::Capture& capture, int64_t limit, int ownCode);

}  // namespace korvane::monitor

#endif
