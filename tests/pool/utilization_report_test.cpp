// The pool utilisation report on pools of the test's own, compared line by
// line with the captured debugger output.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "module/platform.h"
#include "owned_pool.h"
#include "pool/deferred_list.h"
#include "pool/size_classes.h"
#include "pool/utilization_report.h"
#include "support/address_space.h"
#include "support/debug_capture.h"

using namespace korvane;
using namespace korvane::pool;
using Lines = std::vector<std::string>;

namespace {

const char kTitle[] = "memory blocks utilisation stats:\n";

// Reserves its address range on construction, so a test can refill classes at once. Chunks are
// assigned in the order in which classes first need one, which is why the tests can predict the
// chunk indexes.
struct ReportedPool : test::OwnedPool {
    ReportedPool() { Reserve(); }

    // Commits `slabs` more slabs of the class, as successive refills would.
    void Refill(uint32_t sizeClass, int slabs = 1) {
        for (int i = 0; i < slabs; ++i) {
            // The blocks already free are set aside so that RefillClass starts from an empty list,
            // and are then hung behind the new ones. Without the append they would drop off the
            // list and the report would count them as allocated.
            void* kept = state.pFreeList[sizeClass];
            state.pFreeList[sizeClass] = nullptr;
            ASSERT_TRUE(RefillClass(state, sizeClass));
            AppendList(sizeClass, kept);
        }
    }
    void AppendList(uint32_t sizeClass, void* tail) {
        // Following the address of each link instead of the block means an empty list needs no
        // special case: the tail then becomes the head.
        void** link = &state.pFreeList[sizeClass];
        while (*link != nullptr) link = &NextFree(*link);
        *link = tail;
    }
    // Takes off the class list every block for which `taken` holds.
    std::vector<void*> Allocate(uint32_t sizeClass, const std::function<bool(char*)>& taken) {
        std::vector<void*> out;
        // The link is the list head or the next field of the last block that stays. After a
        // removal it is not advanced, because it already names the successor, which must be tested
        // too.
        void** link = &state.pFreeList[sizeClass];
        while (*link != nullptr) {
            if (taken(static_cast<char*>(*link))) {
                out.push_back(*link);
                *link = NextFree(*link);
            } else {
                link = &NextFree(*link);
            }
        }
        return out;
    }
    Lines Report() const {
        // The capture has to exist before the report runs, and its messages are copied out before
        // it is destroyed.
        test::DebugCapture capture;
        ReportUtilization(state);
        return capture.Messages();
    }
};

std::string Line(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters would be cut off, not overrun the buffer.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

TEST(UtilizationReport, WorkedExampleFirstHundredBlocksOfAnEightByteSlab) {
    ReportedPool p;
    p.Refill(0);
    char* base = p.Base();
    // The blocks are chosen by address, so the order of the free list does not matter: 100 blocks
    // of 8 bytes end at offset 800, all within page 0.
    ASSERT_EQ(p.Allocate(0, [base](char* b) { return b < base + 800; }).size(), 100u);
    // 800 of 65536 bytes are taken, which is 1.2207 percent. The fragmentation figures equal one
    // page in percent of the 1,024 pages of a 4 MiB chunk, and of the 98,304 pages of all 96
    // chunks.
    EXPECT_EQ(p.Report(), (Lines{
                              kTitle,
                              "chunk = 0; size = 8; allocated = 65536, free = 64736; utilisation = "
                              "1.2207, fragmentation = 0.0976562\n",
                              "Total allocated = 65536, free = 64736, utilisation = 1.2207, "
                              "fragmentation = 0.00101725\n",
                              "Total bytes in used pages = 4096\n",
                          }));
}

TEST(UtilizationReport, FreeSlabCountsNoUsedPageAndFullChunkReportsFourMiB) {
    ReportedPool p;
    p.Refill(0);       // chunk 0: one free slab
    p.Refill(17, 64);  // chunk 1: full, every 4,096-byte block free
    p.Refill(9);       // chunk 2: one slab, every block allocated
    p.Allocate(9, [](char*) { return true; });
    // Only chunk 2 has blocks taken: its 65536 bytes are 16 used pages and 1/66 of the 4325376
    // allocated bytes, hence 1.51515 percent.
    EXPECT_EQ(
        p.Report(),
        (Lines{
            kTitle,
            "chunk = 0; size = 8; allocated = 65536, free = 65536; utilisation = 0, fragmentation "
            "= 0\n",
            "chunk = 1; size = 4096; allocated = 4194304, free = 4194304; utilisation = 0, "
            "fragmentation = 0\n",
            "chunk = 2; size = 256; allocated = 65536, free = 0; utilisation = 100, fragmentation "
            "= 0\n",
            "Total allocated = 4325376, free = 4259840, utilisation = 1.51515, fragmentation = 0\n",
            "Total bytes in used pages = 65536\n",
        }));
}

TEST(UtilizationReport, DeferredBlocksCountAsNotFree) {
    ReportedPool p;
    p.Refill(13);  // 64 blocks of 1,024 bytes
    std::vector<void*> taken = p.Allocate(13, [](char*) { return true; });
    // No drain follows, so the blocks sit on the deferred list and the class list stays empty; the
    // report must still show free = 0.
    for (void* b : taken) DeferRelease(p.state, b);
    Lines lines = p.Report();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1],
              "chunk = 0; size = 1024; allocated = 65536, free = 0; utilisation = 100, "
              "fragmentation = 0\n");
}

TEST(UtilizationReport, StraddlingBlockMarksOnlyThePageOfItsLastByte) {
    // Class 2, 24 bytes: block 170 spans offsets 4,080 to 4,103, so its last
    // byte lies in page 1. With only that block taken, page 0 stays free.
    // (Utilisation counts the slab's 16 left-over bytes as not free.)
    ReportedPool p;
    p.Refill(2);
    char* straddler = p.Base() + 170 * 24;
    ASSERT_EQ(p.Allocate(2, [straddler](char* b) { return b == straddler; }).size(), 1u);
    // A slab holds 2,730 blocks of 24 bytes, which leaves 16 bytes over. With the one taken block
    // that makes 40 bytes not free: 65536 - 40 = 65496, and 40 / 65536 is 0.0610352 percent.
    EXPECT_EQ(p.Report(), (Lines{
                              kTitle,
                              "chunk = 0; size = 24; allocated = 65536, free = 65496; utilisation "
                              "= 0.0610352, fragmentation = 0.0976562\n",
                              "Total allocated = 65536, free = 65496, utilisation = 0.0610352, "
                              "fragmentation = 0.00101725\n",
                              "Total bytes in used pages = 4096\n",
                          }));
}

TEST(UtilizationReport, PagesNoBlockCoversCountAsUsed) {
    // Free chunks of the 6,144-, 12,288- and 24,576-byte classes: page 15 of
    // every slab, and pages 12 to 15 of every slab for 24,576, hold no block.
    struct Case {
        uint32_t sizeClass;
        int uncoveredPages;
    };
    // The page counts are for all 64 slabs of the chunk although only one is committed. Ten blocks
    // of 6,144 or five of 12,288 bytes end at 61,440, leaving one page per slab; two of 24,576 end
    // at 49,152, leaving four, so 4 * 64 = 256.
    for (Case c : {Case{18, 64}, Case{20, 64}, Case{22, 256}}) {
        ReportedPool p;
        p.Refill(c.sizeClass);
        Lines lines = p.Report();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[3], Line("Total bytes in used pages = %d\n", c.uncoveredPages * 4096))
            << "class " << c.sizeClass;
        // The bytes left over behind a slab's last block are not free.
        int size = nDumbAllocBlockSizes[c.sizeClass];
        // Integer division drops the partial block: for 6,144 bytes this gives 10 * 6144 = 61440,
        // so 4096 bytes count as not free and utilisation is 6.25.
        int freeBytes = 65536 / size * size;
        EXPECT_EQ(lines[1], Line("chunk = 0; size = %d; allocated = 65536, free = %d; utilisation "
                                 "= %g, fragmentation = 0\n",
                                 size, freeBytes, (65536 - freeBytes) * 100.0 / 65536));
    }
}

TEST(UtilizationReport, FreeBlocksAreAttributedToTheChunkThatHoldsThem) {
    // Two chunks of class 11; the shared list is shuffled, and blocks of the
    // second chunk's upper half are taken.
    ReportedPool p;
    // These 64 slabs fill chunk 0, so the next two have to open chunk 1, whose line then shows 2 *
    // 65536 = 131072 bytes allocated.
    p.Refill(11, 64);
    p.Refill(11, 2);
    std::vector<void*> blocks;
    for (void* b = p.state.pFreeList[11]; b != nullptr; b = NextFree(b)) blocks.push_back(b);
    // Mixing the blocks of both chunks shows that the report goes by a block's address and not by
    // its place in the list. The fixed seed keeps the order repeatable.
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
    for (size_t i = 0; i < blocks.size(); ++i)
        NextFree(blocks[i]) = i + 1 < blocks.size() ? blocks[i + 1] : nullptr;
    p.state.pFreeList[11] = blocks[0];
    // This is the start of chunk 1's second slab. Taking everything from there on removes 128
    // blocks of 512 bytes, which is 65536 bytes or 16 whole pages.
    char* secondHalf = p.Chunk(1) + 65536;
    p.Allocate(11, [secondHalf](char* b) { return b >= secondHalf; });
    Lines lines = p.Report();
    // The title, one line for each of the two chunks, and the two total lines.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1],
              "chunk = 0; size = 512; allocated = 4194304, free = 4194304; utilisation = 0, "
              "fragmentation = 0\n");
    EXPECT_EQ(lines[2],
              "chunk = 1; size = 512; allocated = 131072, free = 65536; utilisation = 50, "
              "fragmentation = 0\n");
    EXPECT_EQ(lines[4], "Total bytes in used pages = 65536\n");
}

TEST(UtilizationReport, ChunksAppearInIndexOrderAndUnassignedOnesLeaveNoLine) {
    ReportedPool p;
    // The classes are refilled out of size order, so index order and class order differ and the
    // report cannot pass by listing chunks by class.
    p.Refill(5);
    p.Refill(0);
    p.Refill(23);
    Lines lines = p.Report();
    ASSERT_EQ(lines.size(), 6u);
    // A search with rfind from position 0 can match only at the start, so this checks the line's
    // prefix and ignores the figures after it.
    EXPECT_EQ(lines[1].rfind("chunk = 0; size = 64;", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("chunk = 1; size = 8;", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("chunk = 2; size = 32768;", 0), 0u) << lines[3];
}

TEST(UtilizationReport, NothingBeforeTheReservationOrAfterARefusedOne) {
    test::OwnedPool unreserved;
    {
        test::DebugCapture capture;
        ReportUtilization(unreserved.state);
        EXPECT_TRUE(capture.Messages().empty());
    }
    // With no free range of the pool's size left, the reservation below must fail. The filler goes
    // back straight afterwards; the refusal stays recorded in pPoolBase, so the report remains
    // silent although there is room again.
    test::ExhaustAddressSpace(kPoolBytes);
    test::OwnedPool refused;
    refused.Reserve();
    test::ReleaseAllReservations();
    ASSERT_EQ(refused.state.pPoolBase, kFailedPool);
    test::DebugCapture capture;
    ReportUtilization(refused.state);
    EXPECT_TRUE(capture.Messages().empty());
}

TEST(UtilizationReport, WithoutScratchMemoryOnlyTheTitleIsPrinted) {
    ReportedPool p;
    p.Refill(0);
    os::FailHeap(true);
    Lines lines = p.Report();
    // The fault is cleared before the comparison, so that neither a failure message nor a later
    // test runs with a refusing heap.
    os::FailHeap(false);
    EXPECT_EQ(lines, Lines{kTitle});
}
