// Allocation and release on a pool of the test's own: the owner-thread rule,
// the last-size cache, LIFO reuse, the deferred list and its drain cadence.
// The owner and another thread are modelled by two flag words.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "module/platform.h"
#include "owned_pool.h"
#include "pool/allocator.h"
#include "pool/deferred_list.h"
#include "pool/size_classes.h"

using namespace korvane;
using namespace korvane::pool;
using korvane::test::OwnedPool;

namespace {

struct Allocator : OwnedPool {
    // Allocation gets the address of the flag because the first pool request sets it to 1 for its
    // caller; release only reads the value. Which flag is passed, not which thread runs, decides
    // the role.
    void* OwnerNew(uint32_t size) { return PoolAllocate(state, &ownerFlag, size); }
    void* OtherNew(uint32_t size) { return PoolAllocate(state, &otherFlag, size); }
    void OwnerDelete(void* p) { PoolRelease(state, ownerFlag, p); }
    void OtherDelete(void* p) { PoolRelease(state, otherFlag, p); }
    bool InPool(const void* p) const { return IsPoolAddress(state, p); }
    uint32_t ClassOf(const void* p) const { return ClassOfBlock(state, p); }

    // Owner releases that are counted but leave the class lists as they were.
    void OwnerReleases(uint32_t count) {
        // Each release puts the scratch block at the head of its list and the next request takes
        // it off again. The last one is not taken back, so the list ends as it began. The count
        // must be at least 1, or the block would stay in use.
        void* scratch = OwnerNew(8);
        for (uint32_t i = 0; i < count; ++i) {
            OwnerDelete(scratch);
            if (i + 1 < count) scratch = OwnerNew(8);
        }
    }
};

}  // namespace

TEST(Allocator, FirstPoolRequestReservesAndMakesTheCallerOwner) {
    Allocator a;
    void* p = a.OwnerNew(40);
    EXPECT_EQ(a.ownerFlag, 1);
    EXPECT_TRUE(a.InPool(p));
    // The classes start in steps of 8 bytes, so 40 bytes is the fifth class, index 4.
    EXPECT_EQ(a.ClassOf(p), 4u);
    void* q = a.OtherNew(40);  // a later thread: the heap
    EXPECT_FALSE(a.InPool(q));
    EXPECT_EQ(a.otherFlag, 0);
    a.OtherDelete(q);
}

TEST(Allocator, LargeFirstRequestReservesNothingAndMakesNoOwner) {
    Allocator a;
    // 32,768 bytes is the largest pool size, so one byte more goes to the heap and must leave the
    // pool unreserved and the flag at 0.
    void* big = a.OwnerNew(32769);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(a.state.pPoolBase, nullptr);
    EXPECT_EQ(a.ownerFlag, 0);
    a.OwnerDelete(big);
    void* small = a.OtherNew(16);  // so the next pool request picks the owner
    EXPECT_EQ(a.otherFlag, 1);
    EXPECT_TRUE(a.InPool(small));
}

TEST(Allocator, SizeLimitsOnTheOwner) {
    Allocator a;
    // A block of class 0 stays in use, so that the zero-byte request can be shown to get a block
    // of its own.
    void* live = a.OwnerNew(8);
    void* zero = a.OwnerNew(0);
    EXPECT_TRUE(a.InPool(zero));
    EXPECT_EQ(a.ClassOf(zero), 0u);
    EXPECT_NE(zero, live);
    a.OwnerDelete(zero);
    EXPECT_EQ(a.OwnerNew(1), zero) << "0 bytes is served as 1";

    void* largest = a.OwnerNew(32768);
    EXPECT_EQ(a.ClassOf(largest), 23u);
    a.OwnerDelete(largest);
    void* over = a.OwnerNew(32769);
    EXPECT_FALSE(a.InPool(over));
    // The freed block is still at the head of its list: the request for 32,769 bytes neither took
    // it nor moved it.
    EXPECT_EQ(a.OwnerNew(32768), largest) << "a heap request between two of the largest size";
    a.OwnerDelete(over);
}

// The three requests cover a caller before the reservation, the owner, and a thread that is not
// the owner. Rounding this size up in 32 bits would wrap, for example 0xFFFFFFFF + 7 to 6, and a
// tiny block would then pass for a huge one.
TEST(Allocator, LargestSizeGoesToTheHeapInEveryState) {
    Allocator a;
    EXPECT_EQ(a.OwnerNew(0xFFFFFFFFu), nullptr);  // before the reservation
    EXPECT_EQ(a.state.pPoolBase, nullptr);
    a.OwnerNew(8);
    EXPECT_EQ(a.OwnerNew(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(a.OtherNew(0xFFFFFFFFu), nullptr);
}

// Sizes 17 and 24 share class 2, so the same block must come back whether the request repeats the
// last size or changes it.
TEST(Allocator, ReleasedBlockIsReusedByFastPathOrClassPath) {
    Allocator a;
    void* p = a.OwnerNew(24);
    a.OwnerDelete(p);
    EXPECT_EQ(a.OwnerNew(24), p) << "fast path";
    a.OwnerDelete(p);
    EXPECT_EQ(a.OwnerNew(17), p) << "class path, same class";
    a.OwnerDelete(p);
    EXPECT_EQ(a.OwnerNew(17), p) << "the new size repeated";
    a.OwnerDelete(p);
    EXPECT_EQ(a.OwnerNew(24), p) << "the first size again";
}

TEST(Allocator, FreedBlocksComeBackLastInFirstOut) {
    Allocator a;
    std::vector<void*> blocks;
    // The blocks are freed from 0 to 99, which leaves number 99 on top; the requests then have to
    // return them from 99 down to 0.
    for (int i = 0; i < 100; ++i) blocks.push_back(a.OwnerNew(100));
    for (void* b : blocks) a.OwnerDelete(b);
    for (int i = 99; i >= 0; --i) EXPECT_EQ(a.OwnerNew(100), blocks[i]);
}

TEST(Allocator, ClassWithoutRoomGoesToTheHeapAndEmptiesTheCache) {
    Allocator a;
    std::vector<void*> slab;
    // A slab of 65,536 bytes holds 2,730 blocks of 24, which is 65,520 bytes, with 16 left over.
    // After these requests the class list is empty and the next one needs a commit.
    for (int i = 0; i < 2730; ++i) slab.push_back(a.OwnerNew(24));  // class 2's first slab
    ASSERT_EQ(a.state.pFreeList[2], nullptr);
    // The refusal hits the next refill only: the first request below falls back to the heap, and
    // the second one gets its slab.
    os::FailCommitAfter(1);
    void* fromHeap = a.OwnerNew(24);
    EXPECT_NE(fromHeap, nullptr);
    EXPECT_FALSE(a.InPool(fromHeap));
    // The same size is not stuck on the heap: it takes the class path again,
    // which now finds room, and is then served from the pool as before.
    void* again = a.OwnerNew(24);
    EXPECT_TRUE(a.InPool(again));
    EXPECT_EQ(a.ClassOf(again), 2u);
    a.OwnerDelete(again);
    EXPECT_EQ(a.OwnerNew(24), again);
    a.OwnerDelete(fromHeap);
}

TEST(Allocator, HeapRefusalIsReturnedAsNull) {
    Allocator a;
    // The owner has to exist first. Otherwise OtherNew(8) would be the first pool request, become
    // the owner and get a pool block instead of asking the heap.
    a.OwnerNew(8);
    os::FailHeap(true);
    void* big = a.OwnerNew(40000);
    void* other = a.OtherNew(8);
    void* pooled = a.OwnerNew(8);
    os::FailHeap(false);
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(a.InPool(pooled)) << "the pool does not need the heap";
}

TEST(Allocator, OtherThreadsReleasesWaitForTheOwnersDrain) {
    Allocator a;
    void* p = a.OwnerNew(64);
    a.OtherDelete(p);
    EXPECT_EQ(a.state.pDeferredList, p);
    // The class list still has blocks of the first slab here; an empty one would have brought the
    // deferred block back.
    EXPECT_NE(a.OwnerNew(64), p) << "deferred blocks are not handed out before a drain";
    EXPECT_EQ(a.state.nReleaseCount, 0u) << "other threads' releases are not counted";
}

TEST(Allocator, DrainRunsAtEveryFourThousandNinetySixthOwnerRelease) {
    Allocator a;
    void* p = a.OwnerNew(64);
    void* heap = a.OwnerNew(50000);
    a.OwnerDelete(heap);  // not counted
    a.OwnerNew(8);        // class 0 has blocks: no request below meets an empty list
    a.OtherDelete(p);
    a.OwnerReleases(4095);
    EXPECT_EQ(a.state.nReleaseCount, 4095u);
    EXPECT_EQ(a.state.pDeferredList, p) << "4,095 releases do not drain";
    a.OwnerReleases(1);
    EXPECT_EQ(a.state.pDeferredList, nullptr) << "the 4,096th does";
    EXPECT_EQ(a.OwnerNew(64), p);
}

TEST(Allocator, DrainCadenceHoldsAcrossTheCounterWrap) {
    Allocator a;
    void* p = a.OwnerNew(64);
    a.OwnerNew(8);  // class 0 has blocks: no request below meets an empty list
    a.OtherDelete(p);
    // Two releases before the wrap: the first gives 0xFFFFFFFF, which is no multiple of 4,096, the
    // second gives 0. As 2^32 is itself a multiple of 4,096, the spacing of the drains stays even
    // across the wrap.
    a.state.nReleaseCount = 0xFFFFFFFEu;
    a.OwnerReleases(1);
    EXPECT_EQ(a.state.pDeferredList, p);
    a.OwnerReleases(1);  // the count wraps to 0, a multiple of 4,096
    EXPECT_EQ(a.state.nReleaseCount, 0u);
    EXPECT_EQ(a.state.pDeferredList, nullptr);
}

// An owner that mostly allocates rarely reaches its 4,096th release: the
// blocks other threads gave back are taken before a class commits more.
TEST(Allocator, EmptyClassListTakesDeferredBlocksBeforeCommitting) {
    Allocator a;
    void* first = a.OwnerNew(32768);
    void* second = a.OwnerNew(32768);  // the slab's two blocks
    // The cursor moves when a slab is committed, so comparing it tells reuse from a refill.
    char* const cursor = a.state.pChunkCursor[0];
    a.OtherDelete(first);
    a.OtherDelete(second);
    EXPECT_EQ(a.OwnerNew(32768), first);
    EXPECT_EQ(a.OwnerNew(32768), second);
    EXPECT_EQ(a.state.pChunkCursor[0], cursor) << "no slab was committed";
    EXPECT_EQ(a.state.pDeferredList, nullptr);
    EXPECT_EQ(a.state.nReleaseCount, 0u) << "the cadence's count is not touched";
    // Both blocks are in use again and nothing is deferred, so this third request has to commit a
    // slab.
    EXPECT_NE(a.OwnerNew(32768), nullptr);
    EXPECT_NE(a.state.pChunkCursor[0], cursor) << "an empty list with nothing deferred refills";
}

// Deferred blocks come back in the order of their release, first to third, the opposite of what
// the owner's own releases give.
TEST(Allocator, DrainPutsTheEarliestDeferredBlockNearestTheHead) {
    Allocator a;
    void* first = a.OwnerNew(128);
    void* second = a.OwnerNew(128);
    void* third = a.OwnerNew(128);
    a.OtherDelete(first);
    a.OtherDelete(second);
    a.OtherDelete(third);
    DrainDeferredList(a.state);
    EXPECT_EQ(a.OwnerNew(128), first);
    EXPECT_EQ(a.OwnerNew(128), second);
    EXPECT_EQ(a.OwnerNew(128), third);
}

TEST(Allocator, DisablingOnTheOwnerEndsPoolService) {
    Allocator a;
    void* p = a.OwnerNew(24);
    a.ownerFlag = 0;  // DisableFastMemAlloc on the owner
    void* q = a.OwnerNew(24);
    EXPECT_FALSE(a.InPool(q)) << "not even by the fast path";
    // With its flag at 0 the former owner is treated like any other thread: its pool block p is
    // deferred, while the heap block q goes back to the heap and never reaches the list.
    a.OwnerDelete(p);
    a.OwnerDelete(q);
    EXPECT_EQ(a.state.pDeferredList, p);
    // 5,000 releases would pass the 4,096 mark if they were counted, but these blocks come from
    // the heap.
    for (int i = 0; i < 5000; ++i) a.OwnerDelete(a.OwnerNew(24));
    EXPECT_EQ(a.state.pDeferredList, p) << "the deferred list is never drained again";
}

TEST(Allocator, DisabledThreadStillBecomesOwnerOnTheFirstRequest) {
    Allocator a;
    // Zero is also what the flag holds on a thread that owns nothing, so before the reservation
    // the call leaves no trace and the first pool request sets the flag as usual.
    a.ownerFlag = 0;  // DisableFastMemAlloc before the pool exists
    EXPECT_TRUE(a.InPool(a.OwnerNew(16)));
    EXPECT_EQ(a.ownerFlag, 1);
}

TEST(Allocator, NullReleaseDoesNothingInEveryState) {
    Allocator a;
    a.OwnerDelete(nullptr);
    a.OtherDelete(nullptr);
    // The first pair of null releases ran without a pool, the second runs with one, each under
    // both flags.
    a.OwnerNew(8);
    a.OwnerDelete(nullptr);
    a.OtherDelete(nullptr);
    EXPECT_EQ(a.state.nReleaseCount, 0u);
    EXPECT_EQ(a.state.pDeferredList, nullptr);
}

TEST(Allocator, FirstRequestsRacingOnManyThreadsMakeOneOwner) {
    constexpr int kThreads = 8;
    // A pool is reserved once, so each round needs a new one to run the race again.
    for (int round = 0; round < 50; ++round) {
        Allocator a;
        int flags[kThreads] = {};
        void* blocks[kThreads] = {};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                // Each thread waits until all have arrived, so that the first requests overlap as
                // closely as possible.
                while (ready.load() < kThreads) {
                }
                blocks[t] = PoolAllocate(a.state, &flags[t], 16);
            });
        }
        for (auto& t : threads) t.join();
        int owners = 0, pooled = 0;
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_NE(blocks[t], nullptr);
            // The flags are 0 or 1, so their sum is the number of owners. The seven threads that
            // lose the race must have heap blocks.
            owners += flags[t];
            pooled += a.InPool(blocks[t]);
        }
        ASSERT_EQ(owners, 1) << "round " << round;
        ASSERT_EQ(pooled, 1) << "round " << round;
        // Each block is released under the flag it was allocated with, although one thread now
        // does it all.
        for (int t = 0; t < kThreads; ++t) PoolRelease(a.state, flags[t], blocks[t]);
    }
}

TEST(Allocator, ConcurrentDeferredReleasesLoseNoBlock) {
    Allocator a;
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<void*> blocks;
    for (int i = 0; i < kThreads * kEach; ++i) blocks.push_back(a.OwnerNew(32));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            int flag = 0;
            // Thread t releases its own range, for example 6,000 to 7,999 for t = 3, so that every
            // block is released exactly once.
            for (int i = 0; i < kEach; ++i) PoolRelease(a.state, flag, blocks[t * kEach + i]);
        });
    }
    // The owner keeps allocating and releasing meanwhile, draining as it goes.
    for (int i = 0; i < 20000; ++i) a.OwnerDelete(a.OwnerNew(48));
    for (auto& t : threads) t.join();
    // Blocks deferred after the owner's last drain are still waiting. This has to follow the
    // joins, or later releases would be missed.
    DrainDeferredList(a.state);
    std::set<void*> back;
    // The set catches a block that is linked twice, and with it a list that runs in a circle,
    // which would otherwise never end. Blocks of the slabs that were never handed out may be on
    // the list as well.
    for (void* b = a.state.pFreeList[3]; b != nullptr; b = NextFree(b))
        ASSERT_TRUE(back.insert(b).second) << "block on the list twice";
    for (void* b : blocks) EXPECT_EQ(back.count(b), 1u);
}

// One owner at a time: when the owner thread ends, the next pool request,
// from any thread, takes the pool and the blocks released meanwhile.
TEST(Allocator, EndingOwnerHandsThePoolToTheNextPoolRequest) {
    Allocator a;
    void* kept = a.OwnerNew(64);
    void* deferred = a.OwnerNew(64);
    a.OtherDelete(deferred);
    LeaveOwnership(a.state, &a.ownerFlag);
    EXPECT_EQ(a.ownerFlag, 0);
    EXPECT_EQ(a.state.pDeferredList, nullptr) << "the leaving owner drained the deferred list";
    a.OtherDelete(kept);  // released while nobody owns the pool: deferred
    EXPECT_EQ(a.state.pDeferredList, kept);
    void* large = a.OtherNew(40000);
    EXPECT_EQ(a.otherFlag, 0) << "a request above 32,768 bytes is no pool request";
    EXPECT_EQ(a.OtherNew(64), kept) << "the new owner took the deferred blocks back first";
    EXPECT_EQ(a.otherFlag, 1);
    EXPECT_EQ(a.state.pDeferredList, nullptr);
    EXPECT_FALSE(a.InPool(a.OwnerNew(64))) << "the old owner's flag stays clear";
    os::HeapFree(large);
}

// An owner that switched itself off leaves no pool to take when it ends.
TEST(Allocator, DisabledOwnerLeavesNothingToTake) {
    Allocator a;
    a.OwnerNew(64);
    a.ownerFlag = 0;  // DisableFastMemAlloc
    LeaveOwnership(a.state, &a.ownerFlag);
    EXPECT_FALSE(a.InPool(a.OtherNew(64)));
    EXPECT_EQ(a.otherFlag, 0);
}

// Threads release blocks while the owner leaves, and then race for the
// pool: one takes it, and every block is on its class list exactly once.
TEST(Allocator, ReleasesWhileTheOwnerLeavesLoseNoBlockAndOneThreadTakesThePool) {
    Allocator a;
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<void*> blocks;
    for (int i = 0; i < kThreads * kEach; ++i) blocks.push_back(a.OwnerNew(32));
    std::atomic<int> released{0};
    std::atomic<bool> left{false};
    int flags[kThreads] = {};
    void* firstBlock[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) PoolRelease(a.state, flags[t], blocks[t * kEach + i]);
            ++released;
            while (!left) std::this_thread::yield();
            firstBlock[t] = PoolAllocate(a.state, &flags[t], 48);
        });
    }
    while (released < kThreads / 2) std::this_thread::yield();
    LeaveOwnership(a.state, &a.ownerFlag);
    left = true;
    for (auto& t : threads) t.join();
    int owners = 0, pooled = 0;
    for (int t = 0; t < kThreads; ++t) {
        owners += flags[t];
        pooled += a.InPool(firstBlock[t]);
    }
    ASSERT_EQ(owners, 1);
    EXPECT_EQ(pooled, 1);
    DrainDeferredList(a.state);
    std::set<void*> back;
    for (void* b = a.state.pFreeList[3]; b != nullptr; b = NextFree(b))
        ASSERT_TRUE(back.insert(b).second) << "block on the list twice";
    for (void* b : blocks) EXPECT_EQ(back.count(b), 1u);
    for (int t = 0; t < kThreads; ++t) PoolRelease(a.state, flags[t], firstBlock[t]);
}
