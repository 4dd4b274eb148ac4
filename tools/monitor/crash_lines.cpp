#include "monitor/crash_lines.h"

#include <cstdio>

namespace korvane::monitor {

namespace {
struct NamedCode {
    uint32_t code;
    const char* name;
};

constexpr NamedCode kNames[] = {
    {0xC0000005, "access violation"},
    {0xC00000FD, "stack overflow"},
    {0xC0000094, "integer divide by zero"},
    {0xC0000095, "integer overflow"},
    {0xC000008C, "array bounds exceeded"},
    {0xC000008E, "floating-point divide by zero"},
    {0xC000001D, "illegal instruction"},
    {0xC0000096, "privileged instruction"},
    {0xC0000409, "stack buffer overrun"},
    {0xC0000374, "heap corruption"},
    {0xC0000008, "invalid handle"},
    {0x80000003, "breakpoint"},
    {0xE06D7363, "unhandled C++ exception (MSVC)"},
    {0x20474343, "unhandled C++ exception (GCC)"},
};

// How far from a fill pattern an address still counts as read through it:
// a member or element at any offset within 64 KiB.
constexpr uint32_t kNearFill = 0x10000;
constexpr uint32_t kNullArea = 0x10000;  // the lowest 64 KiB are never mapped

struct Fill {
    uint32_t pattern;
    const char* what;
};

constexpr Fill kFills[] = {
    {0xDDDDDDDD,
     "the fill of a released block: a pointer was read from a block after it was released"},
    {0xCDCDCDCD, "the fill of a new block: a pointer was read from memory not yet written"},
    {0xFDFDFDFD, "guard bytes: a pointer was read from past the end of a block"},
};

std::string Hex8(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// The frames after `start` that return to the same address as it does.
size_t RunFrom(const std::vector<uint32_t>& addresses, size_t start) {
    size_t count = 0;
    while (start + count < addresses.size() && addresses[start + count] == addresses[start])
        ++count;
    return count;
}

// Where the recursion at the stack's top starts: its first repeated frame
// (the second, or the third when the fault is in a function the recursion
// called, such as a stack probe), or 0 when there is none.
size_t RecursionStart(const std::vector<uint32_t>& addresses) {
    for (size_t start : {size_t(1), size_t(2)})
        if (RunFrom(addresses, start) >= 3) return start;
    return 0;
}
}  // namespace

const char* ExceptionName(uint32_t code) {
    for (const NamedCode& named : kNames)
        if (named.code == code) return named.name;
    return "unknown exception";
}

const char* AccessKind(uint32_t operation) {
    switch (operation) {
    case 0:
        return "reading";
    case 1:
        return "writing";
    case 8:
        return "executing";
    default:
        return nullptr;
    }
}

std::string CrashHeadLine(const CrashHead& head) {
    std::string line = "korvane-monitor: process " + std::to_string(head.processId) +
                       " died of exception " + Hex8(head.code) + " (" + ExceptionName(head.code);
    if (head.access) line += std::string(" ") + head.access + " " + Hex8(head.accessed);
    line += ") at " + Hex8(head.at) + " in thread " + std::to_string(head.threadId) + "\n";
    return line;
}

std::vector<std::string> FrameLines(const std::vector<std::string>& texts,
                                    const std::vector<std::string>& functions,
                                    const std::vector<uint32_t>& addresses) {
    std::vector<std::string> lines;
    auto add = [&lines, &texts](size_t index) { lines.push_back("    " + texts[index] + "\n"); };
    if (texts.size() <= kInnermostFrames + kOutermostFrames) {
        for (size_t i = 0; i < texts.size(); ++i) add(i);
    } else {
        for (size_t i = 0; i < kInnermostFrames; ++i) add(i);
        size_t left = texts.size() - kInnermostFrames - kOutermostFrames;
        lines.push_back("    ... " + std::to_string(left) + " frames left out ...\n");
        for (size_t i = texts.size() - kOutermostFrames; i < texts.size(); ++i) add(i);
    }
    // A function that calls itself from one place returns there each time:
    // its frames repeat one address. Three in a row make a recursion.
    size_t start = RecursionStart(addresses);
    if (start != 0 && start < functions.size())
        lines.push_back("    (" + functions[start] + " calls itself " +
                        std::to_string(RunFrom(addresses, start)) + " times)\n");
    return lines;
}

std::string WalkStoppedLine(const std::string& reason) {
    return "    (stack walk stopped: " + reason + ")\n";
}

std::string HintLine(const AddressFacts& facts) {
    std::string address = Hex8(facts.address);
    for (const Fill& fill : kFills) {
        uint32_t distance = facts.address >= fill.pattern ? facts.address - fill.pattern
                                                          : fill.pattern - facts.address;
        if (distance < kNearFill)
            return "the address " + address + " is near " + Hex8(fill.pattern) + ", " + fill.what +
                   "\n";
    }
    if (facts.inPool)
        return "the address " + address + " is in Korvane's pool, in chunk " +
               std::to_string(facts.poolChunk) +
               (facts.committed
                    ? ", in a committed page: a block there was reached past its bounds or after "
                      "its release\n"
                    : ", in a page not committed: no block was ever handed out there\n");
    if (facts.address < kNullArea)
        return facts.address == 0
                   ? "the address 0x00000000 is a null pointer\n"
                   : "the address " + address + " is a null pointer plus " +
                         std::to_string(facts.address) +
                         ": a member or element was reached through a null pointer\n";
    return "";
}

}  // namespace korvane::monitor
