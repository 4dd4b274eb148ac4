// Misuse of the pool through the real checked Korvane.dll: each case makes
// one mistake on a line of this file, then checks the one message it
// produces, that the stack under it starts at that line, and that the pool
// and its utilisation report are as they would be without the mistake.
// GoogleTest allocates before any test runs, so the main thread is the
// pool's owner.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Korvane.h"
#include "support/address_space.h"
#include "support/debug_capture.h"
#include "support/dos_path.h"

using korvane::test::DebugCapture;
using korvane::test::DosPath;
using Lines = std::vector<std::string>;

namespace {

constexpr uint32_t kChunkBytes = 0x400000;
constexpr uint32_t kSlabBytes = 0x10000;

std::string Hex(const void* p) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

char* PoolBase(const void* poolBlock) { return static_cast<char*>(korvane::test::ReservationBase(poolBlock)); }

// What one misuse wrote: its message, and the first frame of its stack.
struct Report {
    std::string message;
    std::string firstFrame;
    int messages = 0;  // lines starting with "korvane: "
};

Report ReadReport(const Lines& lines) {
    Report report;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("korvane: ", 0) != 0) continue;
        if (report.messages++ == 0) {
            report.message = lines[i];
            if (i + 1 < lines.size()) report.firstFrame = lines[i + 1];
        }
    }
    return report;
}

// The frame line of a call made on `line` of this file.
std::string FrameAt(int line) { return "    " + DosPath(__FILE__) + "(" + std::to_string(line) + "): "; }

void ExpectOneReport(const Lines& lines, const std::string& message, int line) {
    const Report report = ReadReport(lines);
    EXPECT_EQ(report.messages, 1);
    EXPECT_EQ(report.message, message);
    EXPECT_EQ(report.firstFrame.rfind(FrameAt(line), 0), 0u) << report.firstFrame;
}

struct ChunkLine {
    int chunk, size, allocated, free;
};

std::vector<ChunkLine> UtilisationReport() {
    DebugCapture capture;
    DumpMemoryBlockUtilization();
    std::vector<ChunkLine> chunks;
    for (const std::string& line : capture.Messages()) {
        ChunkLine c;
        if (sscanf(line.c_str(), "chunk = %d; size = %d; allocated = %d, free = %d", &c.chunk, &c.size, &c.allocated,
                   &c.free) == 4)
            chunks.push_back(c);
    }
    return chunks;
}

// Free bytes the report gives for the class of `size`-byte blocks.
int FreeBytesOfClass(int size) {
    int free = 0;
    for (const ChunkLine& c : UtilisationReport())
        if (c.size == size) free += c.free;
    return free;
}

int FirstChunkOfClass(int size) {
    for (const ChunkLine& c : UtilisationReport())
        if (c.size == size) return c.chunk;
    return -1;
}

template <class F>
void OnOtherThread(F body) {
    std::thread(body).join();
}

// A release on another thread, as a plain function: a lambda's body would be
// inlined into std::thread's template code, whose lines Wine's dbghelp names
// wrongly, and the stack would not show this file.
struct OtherThreadRelease {
    void* block;
    bool releasedBefore;  // released once already on that thread
    int line = 0;
    Lines lines;
};

__attribute__((noinline)) void ReleaseOnThisThread(OtherThreadRelease* release) {
    if (release->releasedBefore) operator delete(release->block);  // onto the deferred list
    DebugCapture capture;
    release->line = __LINE__ + 1;
    operator delete(release->block);
    release->lines = capture.Messages();
}

OtherThreadRelease ReleaseOnOtherThread(void* block, bool releasedBefore) {
    OtherThreadRelease release{block, releasedBefore};
    std::thread(ReleaseOnThisThread, &release).join();
    return release;
}

// Owner releases enough to run at least one drain of the deferred list.
void RunOwnerDrain() {
    for (int i = 0; i < 4096; ++i) operator delete(operator new(8));
}

}  // namespace

TEST(CheckedMisuse, DoubleDeleteIsIgnoredAndTheBlockIsNeverHandedOutTwice) {
    void* p = operator new(1528);
    const int freeWhileLive = FreeBytesOfClass(1536);
    operator delete(p);
    DebugCapture capture;
    const int line = __LINE__ + 1;
    operator delete(p);
    ExpectOneReport(capture.Messages(),
                    "korvane: double delete of " + Hex(p) +
                        ": the block (class 14, 1536 bytes) is already free; ignored\n",
                    line);
    EXPECT_EQ(FreeBytesOfClass(1536), freeWhileLive + 1536) << "the block is on its list once";

    void* a = operator new(1528);
    void* b = operator new(1528);
    EXPECT_EQ(a, p);
    EXPECT_NE(a, b);
    EXPECT_EQ(FreeBytesOfClass(1536), freeWhileLive - 1536);
    operator delete(a);
    operator delete(b);
}

// A module's DllMain runs inside the loader, where no stack may be taken:
// the message comes with the reason instead, and so do the block's stacks.
TEST(CheckedMisuse, DoubleDeleteInsideTheModuleLoaderIsReportedWithoutAStack) {
    DebugCapture capture;
    HMODULE module = LoadLibraryA("loader_misuse_module.dll");
    const Lines lines = capture.Messages();
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);
    ASSERT_EQ(lines.size(), 6u) << (lines.empty() ? "" : lines[0]);
    EXPECT_EQ(lines[0].rfind("korvane: double delete of ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(": the block (class 0, 8 bytes) is already free; ignored\n"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "    (no call stack: inside the module loader)\n");
    EXPECT_EQ(lines[2].rfind("    allocated by thread ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "        (no call stack: inside the module loader)\n");
    EXPECT_EQ(lines[4], "    released by thread " + std::to_string(GetCurrentThreadId()) + ":\n");
    EXPECT_EQ(lines[5], "        (no call stack: inside the module loader)\n");
}

// The kinds of address the pool never handed out, and where each lies.
TEST(CheckedMisuse, InvalidDeletesAreIgnoredWithWhereTheAddressLies) {
    char* p = static_cast<char*>(operator new(3064));
    char* base = PoolBase(p);
    ASSERT_NE(base, nullptr);
    const int classChunk = FirstChunkOfClass(3072);
    ASSERT_GE(classChunk, 0);
    char* slab = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kSlabBytes - 1));
    struct Case {
        const char* what;
        char* address;
        std::string tail;
    } cases[] = {
        {"interior pointer", p + 8, ": 8 bytes into the block at " + Hex(p) + " (class 16, 3072 bytes); ignored\n"},
        {"unaligned interior pointer", p + 3,
         ": 3 bytes into the block at " + Hex(p) + " (class 16, 3072 bytes); ignored\n"},
        {"left-over bytes", slab + 21 * 3072 + 100,
         ": in the 1024 left-over bytes at the end of a slab of class 16; ignored\n"},
        {"unassigned chunk", base + 95 * kChunkBytes + 64, ": in pool chunk 95, which serves no size class; ignored\n"},
        {"uncommitted slab", base + classChunk * kChunkBytes + 63 * kSlabBytes,
         ": in a slab of pool chunk " + std::to_string(classChunk) + " that is not committed; ignored\n"},
    };
    for (const Case& c : cases) {  // the captures' own lines take their classes' chunks first
        DebugCapture capture;
        operator delete(c.address);
    }
    UtilisationReport();  // and so do the report's
    const size_t chunksBefore = UtilisationReport().size();
    const int freeBefore = FreeBytesOfClass(3072);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DebugCapture capture;
        const int line = __LINE__ + 1;
        operator delete(c.address);
        ExpectOneReport(capture.Messages(), "korvane: invalid delete of " + Hex(c.address) + c.tail, line);
    }
    EXPECT_EQ(UtilisationReport().size(), chunksBefore) << "no chunk was assigned";
    EXPECT_EQ(FreeBytesOfClass(3072), freeBefore) << "nothing was linked into the class";
    DebugCapture capture;
    operator delete(p);  // still live, released normally
    EXPECT_EQ(ReadReport(capture.Messages()).messages, 0);
    EXPECT_EQ(FreeBytesOfClass(3072), freeBefore + 3072);
}

TEST(CheckedMisuse, WriteAfterDeleteAtTheLastByteIsReportedAndTheBlockHandedOut) {
    unsigned char* p = static_cast<unsigned char*>(operator new(6136));
    const int freeWhileLive = FreeBytesOfClass(6144);
    operator delete(p);
    p[6143] = 0x5A;
    DebugCapture capture;
    const int line = __LINE__ + 1;
    unsigned char* q = static_cast<unsigned char*>(operator new(6136));
    EXPECT_EQ(q, p);
    ExpectOneReport(capture.Messages(),
                    "korvane: write after delete in the block at " + Hex(p) +
                        " (class 18, 6144 bytes): first changed byte at offset 6143\n",
                    line);
    for (int i = 0; i < 6136; ++i) ASSERT_EQ(q[i], 0xCD) << "new fill at " << i;
    for (int i = 6136; i < 6144; ++i) ASSERT_EQ(q[i], 0xFD) << "slack fill at " << i;
    EXPECT_EQ(FreeBytesOfClass(6144), freeWhileLive);
    operator delete(q);
}

TEST(CheckedMisuse, WriteAfterDeleteAtTheLinkWordCutsTheListAndLosesNoBlock) {
    void* r = operator new(12280);
    void* p = operator new(12280);
    const int freeWhileLive = FreeBytesOfClass(12288);
    operator delete(r);
    operator delete(p);  // the list: p, r, ...
    const uint32_t smashed = 0x12345678;
    memcpy(p, &smashed, sizeof smashed);
    DebugCapture capture;
    const int line = __LINE__ + 1;
    void* q = operator new(12280);
    EXPECT_EQ(q, p);
    const int othersFree = freeWhileLive / 12288 + 1;
    ExpectOneReport(capture.Messages(),
                    "korvane: corrupted link in the free block at " + Hex(p) +
                        " (class 20, 12288 bytes): 0x12345678 is not a free block of its class; list cut, " +
                        std::to_string(othersFree) + " free blocks relinked\n",
                    line);
    EXPECT_EQ(FreeBytesOfClass(12288), freeWhileLive + 12288) << "every other free block is back on the list";
    std::set<void*> taken;
    for (int i = 0; i < othersFree; ++i) {
        void* block = operator new(12280);
        ASSERT_TRUE(korvane::test::InPoolReservation(block));
        ASSERT_TRUE(taken.insert(block).second) << "handed out twice";
    }
    EXPECT_EQ(taken.count(r), 1u);
    EXPECT_EQ(taken.count(p), 0u);
    for (void* block : taken) operator delete(block);
    operator delete(q);
}

TEST(CheckedMisuse, CrossThreadDoubleReleaseIsCaughtUnderTheDeferredLock) {
    void* p = operator new(2040);
    const int freeWhileLive = FreeBytesOfClass(2048);
    const OtherThreadRelease release = ReleaseOnOtherThread(p, true);
    ExpectOneReport(release.lines,
                    "korvane: double delete of " + Hex(p) +
                        ": the block (class 15, 2048 bytes) is already on the deferred list; ignored\n",
                    release.line);
    RunOwnerDrain();
    EXPECT_EQ(FreeBytesOfClass(2048), freeWhileLive + 2048) << "drained once, the deferred list did not loop";
    void* a = operator new(2040);
    void* b = operator new(2040);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a == p || b == p);
    operator delete(a);
    operator delete(b);
}

TEST(CheckedMisuse, OtherThreadsReleaseOfAFreeBlockIsADoubleDelete) {
    void* p = operator new(8184);
    operator delete(p);
    const int freeBefore = FreeBytesOfClass(8192);
    const OtherThreadRelease release = ReleaseOnOtherThread(p, false);
    ExpectOneReport(release.lines,
                    "korvane: double delete of " + Hex(p) +
                        ": the block (class 19, 8192 bytes) is already free; ignored\n",
                    release.line);
    RunOwnerDrain();
    EXPECT_EQ(FreeBytesOfClass(8192), freeBefore);
}

// A deferred block written at its link word while it waits: the drain cuts
// the deferred list there and still brings every deferred block home.
TEST(CheckedMisuse, CorruptedDeferredLinkIsCutAtTheDrainAndNothingIsLost) {
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(operator new(16376));
    const int freeWhileLive = FreeBytesOfClass(16384);
    OnOtherThread([&] {
        for (void* b : blocks) operator delete(b);  // deferred: blocks[2] first
    });
    const uint32_t smashed = 0xDEADBEEF;
    memcpy(blocks[1], &smashed, sizeof smashed);
    DebugCapture capture;
    RunOwnerDrain();
    const Report report = ReadReport(capture.Messages());
    EXPECT_EQ(report.messages, 1);
    EXPECT_EQ(report.message, "korvane: corrupted link in the deferred block at " + Hex(blocks[1]) +
                                  " (class 21, 16384 bytes): 0xDEADBEEF is not a deferred block; list cut, 1 "
                                  "deferred blocks recovered\n");
    EXPECT_EQ(FreeBytesOfClass(16384), freeWhileLive + 3 * 16384);
}

TEST(CheckedMisuse, CorrectUseProducesNoMessage) {
    DebugCapture capture;
    std::vector<void*> blocks;
    for (unsigned size : {1u, 8u, 24u, 100u, 4096u, 32768u, 40000u}) blocks.push_back(operator new(size));
    OnOtherThread([&] { operator delete(blocks[2]); });
    blocks.erase(blocks.begin() + 2);
    for (void* b : blocks) operator delete(b);
    RunOwnerDrain();
    operator delete(nullptr);
    EXPECT_EQ(ReadReport(capture.Messages()).messages, 0);
}

// The owner and another thread release one block at the same moment: one
// release wins, the other is the one double delete reported, and the block
// comes back to its list exactly once. Run length: 100 races.
TEST(CheckedMisuse, RacingReleasesOfOneBlockOnTwoThreadsLetExactlyOneWin) {
    constexpr int kRaces = 100;
    operator delete(operator new(24568));  // the class has its chunk from here on
    const int freeBefore = FreeBytesOfClass(24576);
    DebugCapture capture;
    for (int race = 0; race < kRaces; ++race) {
        void* block = operator new(24568);
        std::atomic<bool> ready{false}, go{false};
        std::thread other([&] {
            ready = true;
            while (!go) {
            }
            operator delete(block);
        });
        while (!ready) {
        }
        go = true;
        for (volatile int spin = 0; spin < race % 10 * 200; ++spin) {
        }  // a varying head start for the other thread
        operator delete(block);
        other.join();
        RunOwnerDrain();
    }
    int doubleDeletes = 0;
    for (const std::string& line : capture.Messages()) {
        if (line.rfind("korvane: ", 0) != 0) continue;
        EXPECT_EQ(line.rfind("korvane: double delete of 0x", 0), 0u) << line;
        ++doubleDeletes;
    }
    EXPECT_EQ(doubleDeletes, kRaces);
    EXPECT_EQ(FreeBytesOfClass(24576), freeBefore) << "each block is on its list once";
}

// A misuse found inside the library's own calls: the tracker's first
// registration takes a 16-byte block for its map, and the report a 64-byte
// bucket array, each the block this test has just released and written.
// The misuse is reported with the test's call as its first client frame,
// and the registration and the report still do their work.
TEST(CheckedMisuse, MisuseFoundDuringARegistrationAndAReportIsReportedAndBothFinish) {
    static int watched;
    unsigned char* small = static_cast<unsigned char*>(operator new(15));
    operator delete(small);
    small[15] = 0;
    Lines lines;
    int line = 0;
    {
        DebugCapture capture;
        line = __LINE__ + 1;
        DebugRegister(4, &watched);
        lines = capture.Messages();
    }
    ExpectOneReport(lines,
                    "korvane: write after delete in the block at " + Hex(small) +
                         " (class 1, 16 bytes): first changed byte at offset 15\n",
                    line);

    unsigned char* buckets = static_cast<unsigned char*>(operator new(52));
    operator delete(buckets);
    buckets[40] = 0;
    {
        DebugCapture capture;
        line = __LINE__ + 1;
        DumpMemoryStats();
        lines = capture.Messages();
    }
    ExpectOneReport(lines,
                    "korvane: write after delete in the block at " + Hex(buckets) +
                         " (class 5, 64 bytes): first changed byte at offset 40\n",
                    line);
    bool tabled = false, pooled = false;
    for (const std::string& l : lines) {
        tabled = tabled || l.find("\t4\t1\t4\t0\n") != std::string::npos;  // the watched block's line
        pooled = pooled || l == "memory blocks utilisation stats:\n";
    }
    EXPECT_TRUE(tabled) << "the registration was recorded and the report printed its table";
    EXPECT_TRUE(pooled);
    DebugFree(&watched);
}
