// crash_lines.h - the lines of the crash report: the head line with the
// exception's name, the frames (condensed when there are many), the line
// that says why the walk stopped, and the hint about the address.
// Formatting only: what goes into them is found by crash_report.h.
#ifndef KORVANE_MONITOR_CRASH_LINES_H
#define KORVANE_MONITOR_CRASH_LINES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::monitor {

// The exception's name for the head line: "access violation", ..., or
// "unknown exception".
const char* ExceptionName(uint32_t code);

// An access violation's kind from its first parameter (0 read, 1 write,
// 8 execute): "reading", "writing", "executing", or null for another value.
const char* AccessKind(uint32_t operation);

struct CrashHead {
    uint32_t processId = 0;
    uint32_t threadId = 0;
    uint32_t code = 0;
    uint32_t at = 0;               // the exception's address
    const char* access = nullptr;  // an access violation's kind
    uint32_t accessed = 0;         // and the address it accessed
};

// "korvane-monitor: process P died of exception 0xCODE (NAME[ KIND 0xADDR])
// at 0xAT in thread T\n".
std::string CrashHeadLine(const CrashHead& head);

// The frames' lines, each "    TEXT\n". A stack of more than 40 frames
// keeps its innermost 32, then "    ... N frames left out ...", then its
// outermost 8; when the frames from the second (or the third) on are one
// call site over and over (a recursion), "    (FUNCTION calls itself N
// times)" follows. `functions` names each frame's function, one per text:
// only the first three need be set.
std::vector<std::string> FrameLines(const std::vector<std::string>& texts,
                                    const std::vector<std::string>& functions,
                                    const std::vector<uint32_t>& addresses);

constexpr size_t kInnermostFrames = 32;
constexpr size_t kOutermostFrames = 8;

// "    (stack walk stopped: REASON)\n".
std::string WalkStoppedLine(const std::string& reason);

// What is known about the address an access violation touched, for its
// hint.
struct AddressFacts {
    uint32_t address = 0;
    bool inPool = false;  // in Korvane.dll's pool reservation
    uint32_t poolChunk = 0;
    bool committed = false;
};

// The hint line for an access violation's address, with line end, or ""
// when none applies: a fill pattern nearby (released, new, guard bytes),
// Korvane's pool, or a null pointer plus an offset.
std::string HintLine(const AddressFacts& facts);

}  // namespace korvane::monitor

#endif
