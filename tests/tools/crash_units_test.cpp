// Unit tests of the crash report's parts: the exception names and head
// line, the frame lines of a deep stack, the hints, and the frame-pointer
// walk over made-up stacks (a chain that loops, one that leaves the stack,
// one cut short).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/crash_lines.h"
#include "monitor/stack_walk.h"

namespace korvane::monitor {
namespace {

struct NameCase {
    uint32_t code;
    const char* name;
};

// The last two rows fall outside the named codes. 0xC0000006 is one above the access violation,
// which shows that a code must match exactly.
TEST(CrashLines, EveryNamedCodeAndAnUnknownOne) {
    const NameCase cases[] = {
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
        {0xC0000006, "unknown exception"},
        {0, "unknown exception"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ would compare the two pointers. std::hex
    // makes a failure show the code as it is written in the table.
    for (const NameCase& c : cases)
        EXPECT_STREQ(ExceptionName(c.code), c.name) << std::hex << c.code;
}

// The process and thread numbers are printed in decimal, the code and the addresses as eight
// hexadecimal digits with leading zeros.
TEST(CrashLines, HeadLineWithAndWithoutTheAccess) {
    CrashHead head;
    head.processId = 42;
    head.threadId = 43;
    head.code = 0xC0000005;
    head.at = 0x0040152A;
    head.access = AccessKind(1);
    head.accessed = 0xDDDDDDE5;
    EXPECT_EQ(CrashHeadLine(head),
              "korvane-monitor: process 42 died of exception 0xC0000005 (access violation writing "
              "0xDDDDDDE5) at 0x0040152A in thread 43\n");
    head.code = 0xC0000094;
    // A null access alone removes the access part: accessed still holds 0xDDDDDDE5 from above and
    // must not be printed.
    head.access = nullptr;
    EXPECT_EQ(CrashHeadLine(head),
              "korvane-monitor: process 42 died of exception 0xC0000094 "
              "(integer divide by zero) at 0x0040152A in thread 43\n");
    EXPECT_STREQ(AccessKind(0), "reading");
    EXPECT_STREQ(AccessKind(8), "executing");
    // A number that stands for no known kind gives null, the same value that makes the head line
    // leave the access out.
    EXPECT_EQ(AccessKind(2), nullptr);
}

// The number in a text is its frame's index, so a line that FrameLines returns tells which frame
// it came from.
std::vector<std::string> Numbered(size_t count, const char* prefix) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(prefix + std::to_string(i));
    return texts;
}

TEST(CrashLines, ADeepRecursionKeepsBothEndsAndCountsItsSelfCalls) {
    const size_t count = 1000;
    // Frames 1 to 997 share the return address 0x401234, while the first frame and the last two
    // have others. The expected 997 counts the frames at the repeated address. Counting by
    // function name would go wrong, as all 1000 are named Recurse.
    std::vector<uint32_t> addresses(count, 0x401234);
    addresses[0] = 0x401200;
    addresses[count - 2] = 0x401500;
    addresses[count - 1] = 0x401600;
    std::vector<std::string> texts = Numbered(count, "f");
    std::vector<std::string> functions(count, "Recurse");
    std::vector<std::string> lines = FrameLines(texts, functions, addresses);
    // The first 32 frames, one line for those left out, the last 8 and the recursion line make 42.
    // The middle line stands for 1000 - 32 - 8 = 960 frames, so the tail starts at f992.
    ASSERT_EQ(lines.size(), 32u + 1 + 8 + 1);
    EXPECT_EQ(lines[0], "    f0\n");
    EXPECT_EQ(lines[31], "    f31\n");
    EXPECT_EQ(lines[32], "    ... 960 frames left out ...\n");
    EXPECT_EQ(lines[33], "    f992\n");
    EXPECT_EQ(lines[40], "    f999\n");
    EXPECT_EQ(lines[41], "    (Recurse calls itself 997 times)\n");
}

TEST(CrashLines, ARecursionUnderAFaultingCalleeIsCounted) {
    // The fault in a stack probe that the recursion called.
    std::vector<uint32_t> addresses(50, 0x401234);
    // Frames 0 and 1 have addresses of their own, and frames 2 to 49 repeat 0x401234, which gives
    // 48. The repeated run therefore need not start at the top of the stack.
    addresses[0] = 0x402000;
    addresses[1] = 0x401220;
    std::vector<std::string> functions(50, "Recurse");
    functions[0] = "___chkstk_ms";
    std::vector<std::string> lines = FrameLines(Numbered(50, "f"), functions, addresses);
    EXPECT_EQ(lines.back(), "    (Recurse calls itself 48 times)\n");
}

// The function name is the same four times but the addresses differ, so no recursion line is
// added. In the larger stacks below all addresses are 7, and the + 1 in the 40-frame size is that
// line.
TEST(CrashLines, AShortStackIsWholeAndNoRecursion) {
    std::vector<uint32_t> addresses = {1, 2, 3, 4};
    std::vector<std::string> lines =
        FrameLines(Numbered(4, "g"), std::vector<std::string>(4, "F"), addresses);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "    g3\n");
    // 40 frames are all shown; 41 are not.
    EXPECT_EQ(FrameLines(Numbered(40, "h"), std::vector<std::string>(40, "F"),
                         std::vector<uint32_t>(40, 7))
                  .size(),
              40u + 1);
    EXPECT_EQ(FrameLines(Numbered(41, "h"), std::vector<std::string>(41, "F"),
                         std::vector<uint32_t>(41, 7))
                  .size(),
              41u + 1);
}

// The hint is the whole line with its newline, or empty where the address calls for none.
struct HintCase {
    uint32_t address;
    const char* hint;
};

// Near is measured as a distance to either side: the first two rows lie 8 above and 8 below the
// fill. 0xFDFE0000 is 0x203 past 0xFDFDFDFD and counts although its upper half differs, while
// 0xDDEDDDDD is 0x100000 away and does not. For null the last hinted row is 65520, and 65536 gets
// nothing.
TEST(CrashLines, Hints) {
    const HintCase cases[] = {
        {0xDDDDDDE5,
         "the address 0xDDDDDDE5 is near 0xDDDDDDDD, the fill of a released block: a "
         "pointer was read from a block after it was released\n"},
        {0xDDDDDDD5,
         "the address 0xDDDDDDD5 is near 0xDDDDDDDD, the fill of a released block: a "
         "pointer was read from a block after it was released\n"},
        {0xCDCDCDCD,
         "the address 0xCDCDCDCD is near 0xCDCDCDCD, the fill of a new block: a "
         "pointer was read from memory not yet written\n"},
        {0xFDFE0000,
         "the address 0xFDFE0000 is near 0xFDFDFDFD, guard bytes: a pointer was read "
         "from past the end of a block\n"},
        {0x00000000, "the address 0x00000000 is a null pointer\n"},
        {0x0000FFF0,
         "the address 0x0000FFF0 is a null pointer plus 65520: a member or element was "
         "reached through a null pointer\n"},
        {0x00010000, ""},
        {0xDDEDDDDD, ""},
    };
    for (const HintCase& c : cases) {
        // A fresh AddressFacts for each row leaves the pool fields at their defaults, so the hint
        // can come from the address alone.
        AddressFacts facts;
        facts.address = c.address;
        EXPECT_EQ(HintLine(facts), c.hint) << std::hex << c.address;
    }
    // This address is near neither null nor a fill, so the text depends on the pool fields.
    // Whether the page is committed decides between the two texts: without it no block can have
    // been there.
    AddressFacts pool;
    pool.address = 0x12345678;
    pool.inPool = true;
    pool.poolChunk = 5;
    EXPECT_EQ(HintLine(pool),
              "the address 0x12345678 is in Korvane's pool, in chunk 5, in a page "
              "not committed: no block was ever handed out there\n");
    pool.committed = true;
    EXPECT_EQ(HintLine(pool),
              "the address 0x12345678 is in Korvane's pool, in chunk 5, in a "
              "committed page: a block there was reached past its bounds or "
              "after its release\n");
}

// A stack of `words` words from 0x10000, with records written into it.
StackCopy MadeStack(size_t words) {
    StackCopy stack;
    stack.low = 0x10000;
    // high is the address just past the last word: 64 words are 256 bytes, so the stack runs from
    // 0x10000 to 0x10100, the bounds that the stop texts below quote.
    stack.high = 0x10000 + static_cast<uint32_t>(words * 4);
    stack.bytes.assign(words * 4, 0);
    return stack;
}

// A frame record is two words: the outer frame pointer at `at` and the return address 4 bytes
// above. `at` is a stack address, so 0x10010 becomes index 16. All 8 bytes must lie inside the
// copy, since nothing here checks that.
void PutRecord(StackCopy& stack, uint32_t at, uint32_t outer, uint32_t address) {
    std::memcpy(&stack.bytes[at - stack.low], &outer, 4);
    std::memcpy(&stack.bytes[at - stack.low + 4], &address, 4);
}

// The crash address comes first and then the return address of each record. An outer pointer of 0
// is the regular end: the third record still gives its frame, and stopped stays empty.
TEST(StackWalk, FollowsTheChainToItsEnd) {
    StackCopy stack = MadeStack(64);
    PutRecord(stack, 0x10010, 0x10040, 0x401111);
    PutRecord(stack, 0x10040, 0x10080, 0x402222);
    PutRecord(stack, 0x10080, 0, 0x403333);
    StackWalk walk = WalkFramePointers(stack, 0x400000, 0x10010);
    EXPECT_EQ(walk.frames, (std::vector<uint32_t>{0x400000, 0x401111, 0x402222, 0x403333}));
    EXPECT_EQ(walk.stopped, "");
}

// The second record's outer pointer is what varies. stopped is the full expected reason, and name
// only labels a failure.
struct BadChainCase {
    const char* name;
    uint32_t outer;  // the second record's outer frame pointer
    bool cut;        // the copy ends before the third record
    const char* stopped;
};

TEST(StackWalk, EndsABadChainWithWhatItFound) {
    // The second record is at 0x10040, so a pointer to itself or to the lower 0x10010 would never
    // lead out. 0x1230 is lower still, yet the reason given is that it is outside the stack.
    // 0x10082 is inside but not a multiple of 4.
    const BadChainCase cases[] = {
        {"loops to itself", 0x10040, false, "the frame chain loops back to 0x00010040"},
        {"loops to the first", 0x10010, false, "the frame chain loops back to 0x00010010"},
        {"leaves the stack", 0x7FFF0000, false,
         "the frame pointer 0x7FFF0000 is outside the stack, 0x00010000 to 0x00010100"},
        {"below the stack", 0x1230, false,
         "the frame pointer 0x00001230 is outside the stack, 0x00010000 to 0x00010100"},
        {"not aligned", 0x10082, false, "the frame pointer 0x00010082 is not aligned"},
        {"cut short", 0x10080, true, "the stack cannot be read at 0x00010080"},
    };
    for (const BadChainCase& c : cases) {
        StackCopy stack = MadeStack(64);
        PutRecord(stack, 0x10010, 0x10040, 0x401111);
        PutRecord(stack, 0x10040, c.outer, 0x402222);
        PutRecord(stack, 0x10080, 0, 0x403333);
        // The cut comes after the records are written, because PutRecord would otherwise write
        // past the end. 0x60 bytes keep the records at 0x10010 and 0x10040 whole and lose the one
        // at 0x10080, while high stays, so the pointer is in range but its bytes are gone.
        if (c.cut) stack.bytes.resize(0x60);
        StackWalk walk = WalkFramePointers(stack, 0x400000, 0x10010);
        // The frames are the same in all rows: the second record's return address is kept even
        // though its outer pointer is bad.
        EXPECT_EQ(walk.frames, (std::vector<uint32_t>{0x400000, 0x401111, 0x402222})) << c.name;
        EXPECT_EQ(walk.stopped, c.stopped) << c.name;
    }
}

// The return address 0x10020 lies between low and high, where no code is expected, so it is not
// added and only the crash address remains. The outer pointer 0x10040 is a valid one, which leaves
// the return address at 0x10010 + 4 as the sole reason to stop.
TEST(StackWalk, AReturnAddressIntoTheStackIsNoFrame) {
    StackCopy stack = MadeStack(64);
    PutRecord(stack, 0x10010, 0x10040, 0x10020);
    StackWalk walk = WalkFramePointers(stack, 0x400000, 0x10010);
    EXPECT_EQ(walk.frames, std::vector<uint32_t>{0x400000});
    EXPECT_EQ(walk.stopped, "the return address 0x00010020 at 0x00010014 points into the stack");
}

}  // namespace
}  // namespace korvane::monitor
