/*
 * Counts the misuse found in a capture's log and makes any of it fail the run. MisuseReported
 * tallies each process in two ways, from its counts lines and from its single messages, and takes
 * the second only where the first is missing. JudgeMisuse turns the total into the verdict.
 */
#include "monitor/misuse_gate.h"

#include <cstdlib>
#include <map>

#include "monitor/usage.h"

namespace korvane::monitor {

namespace {

constexpr char kCountsStart[] = "korvane: misuse counts: ";
// The misuse messages' starts, for a process whose counts never came.
const char* const kMisuseStarts[] = {
    "korvane: double delete ",  "korvane: invalid delete ",     "korvane: write after delete ",
    "korvane: corrupted link ", "korvane: write past the end ", "korvane: mismatched release ",
    "korvane: double free ",    "korvane: invalid free ",       "korvane: write before the start "};

bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

// "KIND N, KIND N, ...": the sum of the N; any kind, so that a new one counts.
uint64_t SumOfCounts(const std::string& text) {
    uint64_t sum = 0;
    // The caller has matched kCountsStart, so the text is at least this long.
    size_t at = std::char_traits<char>::length(kCountsStart);
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        const size_t space = part.find_last_of(' ');
        // The number follows the last space, as a kind may hold spaces itself: "double delete 2,
        // invalid free 1" gives 2 + 1 = 3. A part without a number adds 0.
        if (space != std::string::npos) sum += std::strtoull(part.c_str() + space + 1, nullptr, 10);
        at = end + 1;
    }
    return sum;
}

}  // namespace

uint64_t MisuseReported(const report::Capture& capture) {
    std::map<uint32_t, uint64_t> counted, messages;  // by process (0: no pid prefix)
    for (const report::LogEntry& entry : capture.log) {
        const uint32_t pid = entry.pid.value_or(0);
        if (StartsWith(entry.text, kCountsStart)) {
            counted[pid] += SumOfCounts(entry.text);
            continue;
        }
        for (const char* start : kMisuseStarts)
            if (StartsWith(entry.text, start)) ++messages[pid];
    }
    uint64_t total = 0;
    for (const auto& [pid, count] : counted) total += count;
    // A counts line wins even when its sum is 0; adding both would count the same misuse twice.
    for (const auto& [pid, count] : messages)
        if (counted.count(pid) == 0) total += count;
    return total;
}

MisuseVerdict JudgeMisuse(const report::Capture& capture, int ownCode) {
    MisuseVerdict verdict;
    verdict.exitCode = ownCode;
    const uint64_t misuse = MisuseReported(capture);
    if (misuse == 0) return verdict;
    verdict.message = "--fail-on-misuse: " + std::to_string(misuse) + " misuse reports";
    // Gate in main.cpp passes the leak gate's result as ownCode, so misuse replaces that code as
    // well.
    verdict.exitCode = kExitMisuse;
    return verdict;
}

}  // namespace korvane::monitor
