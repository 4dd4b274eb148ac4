// Each misuse through the real checked Korvane.dll tells the block's story:
// the message, the stack of the offending call, then where the block was
// allocated and (while it stays released) where it was released first, each
// naming its line of this file. Then the pool and the heap are checked to be
// sound: no block handed out twice, no block given to `free` twice.
#include <gtest/gtest.h>
#include <malloc.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/address_space.h"
#include "support/debug_capture.h"
#include "support/dos_path.h"

using korvane::test::DebugCapture;
using korvane::test::DosPath;
using Lines = std::vector<std::string>;

namespace {

constexpr uint32_t kQuarantineBytes = 16u << 20;  // the default

std::string Hex(const void* p) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// One report cut into its parts: the message, the offending call's frames,
// and the block's allocation and release, each a header and its frames.
struct Story {
    int messages = 0;  // lines starting with "korvane: "
    std::string message;
    Lines stack;
    std::string allocatedHeader, releasedHeader;
    Lines allocated, released;
    Lines other;  // anything else after the message
};

Story ReadStory(const Lines& lines) {
    Story story;
    Lines* frames = nullptr;
    for (const std::string& line : lines) {
        if (line.rfind("korvane: ", 0) == 0) {
            if (story.messages++ == 0) {
                story.message = line;
                frames = &story.stack;
            }
        } else if (story.messages != 1) {
            continue;
        } else if (line.rfind("    allocated by ", 0) == 0) {
            story.allocatedHeader = line;
            frames = &story.allocated;
        } else if (line.rfind("    released by ", 0) == 0) {
            story.releasedHeader = line;
            frames = &story.released;
        } else if (frames == &story.stack ? line.rfind("    ", 0) == 0 : line.rfind("        ", 0) == 0) {
            frames->push_back(line);
        } else {
            story.other.push_back(line);
        }
    }
    return story;
}

std::string FrameAt(const char* indent, int line) {
    return indent + DosPath(__FILE__) + "(" + std::to_string(line) + "): ";
}

bool StartsWith(const Lines& frames, const std::string& start) {
    return !frames.empty() && frames[0].rfind(start, 0) == 0;
}

std::string Thread() { return std::to_string(GetCurrentThreadId()); }

// Lines of the calls that made, released and misused the block.
struct Calls {
    int allocation, release, misuse;
};

// The message, then the misuse's stack, the allocation's and, when
// `release` is set, the release's: each starting at its line.
void ExpectStory(const Lines& lines, const std::string& message, const Calls& calls, bool released) {
    const Story story = ReadStory(lines);
    EXPECT_EQ(story.messages, 1);
    EXPECT_EQ(story.message, message);
    EXPECT_TRUE(StartsWith(story.stack, FrameAt("    ", calls.misuse))) << (story.stack.empty() ? "" : story.stack[0]);
    unsigned number = 0;
    char thread[32] = {};
    EXPECT_EQ(sscanf(story.allocatedHeader.c_str(), "    allocated by thread %31s as allocation number %u:", thread,
                     &number),
              2)
        << story.allocatedHeader;
    EXPECT_EQ(std::string(thread), Thread());
    EXPECT_GT(number, 0u);
    EXPECT_TRUE(StartsWith(story.allocated, FrameAt("        ", calls.allocation)))
        << (story.allocated.empty() ? "no allocation frames" : story.allocated[0]);
    if (released) {
        EXPECT_EQ(story.releasedHeader, "    released by thread " + Thread() + ":\n");
        EXPECT_TRUE(StartsWith(story.released, FrameAt("        ", calls.release)))
            << (story.released.empty() ? "no release frames" : story.released[0]);
    } else {
        EXPECT_EQ(story.releasedHeader, "");
    }
    EXPECT_TRUE(story.other.empty()) << story.other[0];
}

// The C run-time's heap is intact: a block given to `free` twice, or a
// block freed under a caller's feet, shows here or in a fill check.
bool HeapIsSound() { return HeapValidate(reinterpret_cast<HANDLE>(_get_heap_handle()), 0, nullptr) != 0; }

// Pushes every block now in the quarantine out to `free`, with blocks of
// its own that are released correctly.
__attribute__((noinline)) void FlushQuarantine() {
    for (uint32_t pushed = 0; pushed <= kQuarantineBytes; pushed += 1u << 20) operator delete(operator new(1u << 20));
}

}  // namespace

// Written past its requested bytes, a pool block with slack and a heap
// block are reported at their release, which then goes on.
TEST(BlockStory, WritePastTheEndIsReportedAtTheReleaseWithTheAllocation) {
    struct Case {
        const char* what;
        uint32_t size;
        std::vector<uint32_t> written;
        std::string where;  // what stands in the brackets
        std::string damage;
    } cases[] = {
        {"one byte past a pool block", 20, {20}, "class 2, 24 bytes", "1 byte changed, the first at offset 20"},
        // Requests that fill a class exactly are served from the next one:
        // a byte of slack at least, whatever the size.
        {"one byte past an 8-byte block", 8, {8}, "class 1, 16 bytes", "1 byte changed, the first at offset 8"},
        {"one byte past a 16-byte block", 16, {16}, "class 2, 24 bytes", "1 byte changed, the first at offset 16"},
        {"one byte past a 24-byte block", 24, {24}, "class 3, 32 bytes", "1 byte changed, the first at offset 24"},
        {"one byte past a 32-byte block", 32, {32}, "class 4, 48 bytes", "1 byte changed, the first at offset 32"},
        {"one byte past a 4,096-byte block", 4096, {4096}, "class 18, 6144 bytes",
         "1 byte changed, the first at offset 4096"},
        {"one byte past a 32,768-byte block, on the heap", 32768, {32768}, "heap block, 32784 bytes",
         "1 byte changed, the first at offset 32768"},
        {"the slack's last bytes", 50, {52, 63}, "class 5, 64 bytes", "2 bytes changed, the first at offset 52"},
        {"a 0-byte request, served as 1", 0, {1}, "class 0, 8 bytes", "1 byte changed, the first at offset 1"},
        {"one byte past a heap block", 40000, {40000}, "heap block, 40016 bytes",
         "1 byte changed, the first at offset 40000"},
        {"a heap block's guard, far end", 40001, {40005, 40016}, "heap block, 40017 bytes",
         "2 bytes changed, the first at offset 40005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Calls calls{__LINE__ + 1, 0, 0};
        unsigned char* p = static_cast<unsigned char*>(operator new(c.size));
        for (uint32_t at : c.written) p[at] = 0x5A;
        DebugCapture capture;
        calls.misuse = __LINE__ + 1;
        operator delete(p);
        ExpectStory(capture.Messages(),
                    "korvane: write past the end of the " + std::to_string(c.size) + "-byte block at " + Hex(p) +
                        " (" + c.where + "): " + c.damage + "\n",
                    calls, false);
        DebugCapture after;
        operator delete(operator new(c.size));  // the block was released: a new one is clean
        EXPECT_EQ(ReadStory(after.Messages()).messages, 0);
    }
    EXPECT_TRUE(HeapIsSound());
}

TEST(BlockStory, PoolDoubleDeleteShowsTheAllocationAndTheFirstRelease) {
    Calls calls{__LINE__ + 1, __LINE__ + 2, __LINE__ + 6};
    void* p = operator new(40);
    operator delete(p);
    Lines lines;
    {
        DebugCapture capture;
        operator delete(p);
        lines = capture.Messages();
    }
    ExpectStory(lines, "korvane: double delete of " + Hex(p) + ": the block (class 4, 48 bytes) is already free; ignored\n",
                calls, true);
    // The block is free once: the next blocks of its class take it once,
    // unless a captured line of that class (a frame's text) took it first.
    bool heldByALine = false;
    for (const std::string& line : lines) heldByALine |= line.data() == p;
    std::set<void*> taken;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(taken.insert(operator new(40)).second) << "handed out twice";
    EXPECT_EQ(taken.count(p) + heldByALine, 1u);
    for (void* b : taken) operator delete(b);
}

TEST(BlockStory, PoolWriteAfterDeleteShowsTheBlocksLastLife) {
    Calls calls{__LINE__ + 1, __LINE__ + 2, __LINE__ + 7};
    unsigned char* p = static_cast<unsigned char*>(operator new(6000));
    operator delete(p);
    p[100] = 0;
    Lines lines;
    {
        DebugCapture capture;
        void* q = operator new(6000);
        lines = capture.Messages();
        EXPECT_EQ(q, p);
        operator delete(q);
    }
    ExpectStory(lines,
                "korvane: write after delete in the block at " + Hex(p) +
                    " (class 18, 6144 bytes): first changed byte at offset 100\n",
                calls, true);
}

// Released twice, a heap block is still in the quarantine: reported and
// ignored. It never reaches `free` a second time: when it leaves the
// quarantine its fill is whole (a `free` would have written the heap's own
// links into it) and the heap validates.
TEST(BlockStory, HeapDoubleDeleteIsIgnoredAndTheBlockFreedOnce) {
    Calls calls{__LINE__ + 1, __LINE__ + 2, __LINE__ + 6};
    void* p = operator new(40000);
    operator delete(p);
    Lines lines;
    {
        DebugCapture capture;
        operator delete(p);
        lines = capture.Messages();
    }
    ExpectStory(lines,
                "korvane: double delete of " + Hex(p) + ": the heap block (40000 bytes) is already released; ignored\n",
                calls, true);
    DebugCapture capture;
    FlushQuarantine();
    EXPECT_EQ(ReadStory(capture.Messages()).messages, 0) << capture.Messages()[0];
    EXPECT_TRUE(HeapIsSound());
}

// A write into a released heap block is found when it leaves the
// quarantine, at the release that pushes it out.
TEST(BlockStory, HeapWriteAfterDeleteIsFoundWhenTheBlockLeavesTheQuarantine) {
    FlushQuarantine();  // what the test program released before leaves first
    Calls calls{__LINE__ + 1, __LINE__ + 2, 0};
    unsigned char* p = static_cast<unsigned char*>(operator new(40000));
    operator delete(p);
    p[39999] = 1;
    Lines lines;
    {
        DebugCapture capture;
        for (uint32_t pushed = 0; pushed <= kQuarantineBytes; pushed += 1u << 20) {
            calls.misuse = __LINE__ + 1;
            operator delete(operator new(1u << 20));
        }
        lines = capture.Messages();
    }
    ExpectStory(lines,
                "korvane: write after delete in the block at " + Hex(p) +
                    " (heap block, 40000 bytes): first changed byte at offset 39999\n",
                calls, true);
    EXPECT_TRUE(HeapIsSound());
}

// A block leaves the registry when it leaves the quarantine: through a long
// run of heap blocks the registry holds about what the quarantine holds, and
// never needs to grow. The run has no address space to grow into: a
// registry that kept the records of blocks gone from the quarantine would
// have its growth refused, its records refused after that, and then would
// give unknown addresses to the heap unreported. Run length: 30,000 blocks
// of 40,000 bytes through the quarantine, well past a table of 4,096 slots.
TEST(BlockStory, ALongRunThroughTheQuarantineStillReportsAnInvalidDelete) {
    constexpr uint32_t kBlockBytes = 40000, kBlocks = 30000;
    FlushQuarantine();
    // The quarantine full of such blocks first, so that the heap has the
    // room the run reuses.
    for (uint32_t pushed = 0; pushed <= 2 * kQuarantineBytes; pushed += kBlockBytes)
        operator delete(operator new(kBlockBytes));
    int local = 0;
    void* volatile address = &local;
    {
        // Reported before the run, too; its stack's modules then have their
        // symbols loaded, so that a report in the run needs no more room.
        DebugCapture capture;
        operator delete(address);
        ASSERT_EQ(ReadStory(capture.Messages()).messages, 1);
    }
    ASSERT_GT(korvane::test::ExhaustAddressSpace(64u << 10), 0);
    uint32_t refused = 0, reported = 0;
    {
        DebugCapture capture;
        for (uint32_t i = 0; i < kBlocks; ++i) {
            void* block = operator new(kBlockBytes);
            if (block == nullptr) {
                ++refused;
                continue;
            }
            static_cast<char*>(block)[i % kBlockBytes] = 1;
            operator delete(block);
        }
        reported = static_cast<uint32_t>(ReadStory(capture.Messages()).messages);
    }
    korvane::test::ReleaseAllReservations();
    EXPECT_EQ(refused, 0u) << "the heap refused blocks the quarantine gave back";
    EXPECT_EQ(reported, 0u) << "the run's correct releases were reported";

    DebugCapture capture;
    const int line = __LINE__ + 1;
    operator delete(address);
    const Story story = ReadStory(capture.Messages());
    EXPECT_EQ(story.messages, 1) << "the invalid delete after the run went unreported";
    EXPECT_EQ(story.message,
              "korvane: invalid delete of " + Hex(&local) + ": not a block that Korvane.dll handed out; ignored\n");
    EXPECT_TRUE(StartsWith(story.stack, FrameAt("    ", line)));
    EXPECT_TRUE(HeapIsSound());
}

// Addresses that Korvane.dll never handed out never reach `free`: a block
// of the process heap (which the watch of malloc does not see) keeps its
// bytes and is still the caller's to free.
TEST(BlockStory, InvalidDeletesOfForeignBlocksAreIgnored) {
    unsigned char* m = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, 64));
    memset(m, 0x5A, 64);
    char* big = static_cast<char*>(operator new(50000));
    int local = 0;
    struct Case {
        const char* what;
        void* address;
    } cases[] = {{"a HeapAlloc'ed block", m}, {"inside a heap block", big + 8}, {"a stack address", &local}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DebugCapture capture;
        const int line = __LINE__ + 1;
        operator delete(c.address);
        const Story story = ReadStory(capture.Messages());
        EXPECT_EQ(story.messages, 1);
        EXPECT_EQ(story.message,
                  "korvane: invalid delete of " + Hex(c.address) + ": not a block that Korvane.dll handed out; ignored\n");
        EXPECT_TRUE(StartsWith(story.stack, FrameAt("    ", line)));
        EXPECT_EQ(story.allocatedHeader, "");
    }
    for (int i = 0; i < 64; ++i) ASSERT_EQ(m[i], 0x5A) << "byte " << i;
    EXPECT_TRUE(HeapIsSound());
    HeapFree(GetProcessHeap(), 0, m);
    DebugCapture capture;
    operator delete(big);  // still live
    EXPECT_EQ(ReadStory(capture.Messages()).messages, 0);
    EXPECT_TRUE(HeapIsSound());
}

// Blocks of other threads come from the heap: checked the same way.
TEST(BlockStory, OtherThreadsHeapBlocksAreChecked) {
    void* p = nullptr;
    Lines lines;
    std::thread([&] {
        p = operator new(24);
        operator delete(p);
        DebugCapture capture;
        operator delete(p);
        lines = capture.Messages();
    }).join();
    const Story story = ReadStory(lines);
    EXPECT_EQ(story.messages, 1);
    EXPECT_EQ(story.message,
              "korvane: double delete of " + Hex(p) + ": the heap block (24 bytes) is already released; ignored\n");
    EXPECT_EQ(story.allocatedHeader.rfind("    allocated by thread ", 0), 0u);
    EXPECT_EQ(story.releasedHeader.rfind("    released by thread ", 0), 0u);
    EXPECT_TRUE(HeapIsSound());
}
