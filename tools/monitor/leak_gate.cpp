/*
 * Turns the leak reports of a capture into an exit code and a line for standard error: JudgeLeaks
 * gets the sum from LeakedBytes, which asks BytesOf for each report's share.
 */
#include "monitor/leak_gate.h"

#include "monitor/usage.h"

namespace korvane::monitor {

namespace {
uint64_t BytesOf(const report::LeakReport& leaks) {
    if (leaks.bytes) return *leaks.bytes;
    uint64_t bytes = 0;
    for (const report::LeakGroup& group : leaks.groups) bytes += group.bytes;
    return bytes;
}
}  // namespace

std::optional<uint64_t> LeakedBytes(const report::Capture& capture) {
    if (capture.leaks.empty()) return std::nullopt;
    uint64_t bytes = 0;
    for (const report::LeakReport& leaks : capture.leaks) bytes += BytesOf(leaks);
    return bytes;
}

LeakVerdict JudgeLeaks(const report::Capture& capture, int64_t limit, int ownCode) {
    LeakVerdict verdict;
    verdict.exitCode = ownCode;
    std::optional<uint64_t> bytes = LeakedBytes(capture);
    if (!bytes) {
        verdict.message =
            "--fail-on-leaks: no leak report arrived (the checked Korvane.dll "
            "writes it at a normal exit)";
        // A program that failed by itself keeps its code: ownCode 3 stays 3 here.
        if (ownCode == 0) verdict.exitCode = kExitNoReport;
    } else if (*bytes > static_cast<uint64_t>(limit)) {  // a limit is never negative
        verdict.message = "--fail-on-leaks: " + std::to_string(*bytes) +
                          " bytes leaked, more than " + std::to_string(limit);
        // Replaces a nonzero ownCode too. Exactly `limit` bytes still pass: with limit 100, 100
        // passes and 101 fails.
        verdict.exitCode = kExitLeaks;
    }
    return verdict;
}

}  // namespace korvane::monitor
