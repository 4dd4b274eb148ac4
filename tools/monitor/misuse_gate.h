// misuse_gate.h - --fail-on-misuse: the exit code from the misuse that the
// checked Korvane.dll reported in a run or a saved capture.
#ifndef KORVANE_MONITOR_MISUSE_GATE_H
#define KORVANE_MONITOR_MISUSE_GATE_H

#include <cstdint>
#include <string>

#include "report/capture.h"

namespace korvane::monitor {

struct MisuseVerdict {
    int exitCode = 0;
    std::string message;  // a line for standard error without line end, or empty
};

// The misuse reported: the sum of each process's counts line ("korvane:
// misuse counts: KIND N, ..."), which counts the reports left out as
// repeats and not the suppressed ones; for a process that sent none (it
// died first) the misuse messages it sent.
uint64_t MisuseReported(const report::Capture& capture);

// 1 when any misuse was reported, with its line; otherwise `ownCode`.
MisuseVerdict JudgeMisuse(const report::Capture& capture, int ownCode);

}  // namespace korvane::monitor

#endif
