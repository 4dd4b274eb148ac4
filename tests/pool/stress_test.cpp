// Bounded stress runs of the pool on pools of the test's own, each checked
// against a plain model. Run lengths are for KORVANE_TEST_SCALE=1 (CI);
// larger scales make them soaks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "module/platform.h"
#include "owned_pool.h"
#include "pool/allocator.h"
#include "pool/deferred_list.h"
#include "pool/size_classes.h"
#include "pool/utilization_report.h"
#include "support/debug_capture.h"
#include "support/test_scale.h"
#include "support/watchdog.h"

using namespace korvane;
using namespace korvane::pool;

namespace {

uint32_t PatternWord(const void* block, uint32_t i) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)) ^ (i * 0x9E3779B9u);
}

void Fill(void* block, uint32_t size) {
    uint32_t* words = static_cast<uint32_t*>(block);
    for (uint32_t i = 0; i < size / 4; ++i) words[i] = PatternWord(block, i);
}

bool Intact(const void* block, uint32_t size) {
    const uint32_t* words = static_cast<const uint32_t*>(block);
    for (uint32_t i = 0; i < size / 4; ++i)
        if (words[i] != PatternWord(block, i)) return false;
    return true;
}

// Log-uniform sizes from 0 to 32,768, with one in 16 above the pool's limit.
uint32_t RandomSize(std::mt19937& random) {
    if (random() % 16 == 0) return 32769 + random() % 40000;
    uint32_t bits = random() % 16;
    return random() % ((2u << bits) + 1) % 32769;
}

struct Totals {
    int64_t committed = 0, free = 0;
};

// "Total allocated = A, free = F, ..." of the captured report.
Totals ReportedTotals(const FastMemPool& pool) {
    test::DebugCapture capture;
    ReportUtilization(pool);
    Totals t;
    for (const std::string& line : capture.Messages()) {
        int a, f;
        if (sscanf(line.c_str(), "Total allocated = %d, free = %d", &a, &f) == 2) t = {a, f};
    }
    return t;
}

// Calls visit(carved blocks, block size) for every assigned chunk: the
// blocks of its committed slabs, read from the cursors, not the lists.
template <class Visit>
void ForEachAssignedChunk(const FastMemPool& pool, Visit visit) {
    for (uint32_t i = 0; i < kChunkCount; ++i) {
        if (pool.nChunkClass[i] == kUnassigned) continue;
        char* start = pool.pPoolBase + i * kChunkBytes;
        char* end = pool.pChunkCursor[i] ? pool.pChunkCursor[i] : start + kChunkBytes;
        int64_t size = nDumbAllocBlockSizes[pool.nChunkClass[i]];
        visit((end - start) / kSlabBytes * (kSlabBytes / size), size);
    }
}

// Free bytes the model expects: every carved block of every committed slab,
// less the live pool blocks.
int64_t ExpectedFreeBytes(const FastMemPool& pool, const std::map<char*, uint32_t>& livePool) {
    int64_t free = 0;
    ForEachAssignedChunk(pool, [&free](int64_t blocks, int64_t size) { free += blocks * size; });
    for (auto& [block, size] : livePool) free -= nDumbAllocBlockSizes[SizeToClass(size ? size : 1)];
    return free;
}

size_t CarvedBlocks(const FastMemPool& pool) {
    size_t carved = 0;
    ForEachAssignedChunk(pool, [&carved](int64_t blocks, int64_t) { carved += blocks; });
    return carved;
}

}  // namespace

// Purpose: a long random owner-thread sequence over every class and the
// heap sizes never hands out a live block twice, never lets one block's data
// be disturbed, and leaves the report's free bytes equal to the model's.
// Run length: 1,000,000 allocations and releases at scale 1 (a few seconds).
TEST(PoolStress, OwnerChurnAgreesWithAModel) {
    test::OwnedPool p;
    std::mt19937 random(12345);
    std::map<char*, uint32_t> live;  // block -> requested size (pool and heap)
    std::vector<char*> order;
    const uint64_t operations = 1000000ull * test::Scale();
    for (uint64_t step = 0; step < operations; ++step) {
        const bool allocate = order.empty() || (random() % 100) < (order.size() < 4000 ? 55u : 45u);
        if (allocate) {
            uint32_t size = RandomSize(random);
            char* block = static_cast<char*>(PoolAllocate(p.state, &p.ownerFlag, size));
            ASSERT_NE(block, nullptr);
            auto next = live.lower_bound(block);
            ASSERT_TRUE(next == live.end() || next->first >= block + (size ? size : 1))
                << "overlaps a live block";
            if (next != live.begin()) {
                auto previous = std::prev(next);
                ASSERT_LE(previous->first + (previous->second ? previous->second : 1), block)
                    << "overlaps a live block";
            }
            live.emplace(block, size);
            order.push_back(block);
            Fill(block, size);
        } else {
            size_t pick = random() % order.size();
            char* block = order[pick];
            order[pick] = order.back();
            order.pop_back();
            ASSERT_TRUE(Intact(block, live[block])) << "a live block was written by someone else";
            live.erase(block);
            PoolRelease(p.state, p.ownerFlag, block);
        }
    }
    std::map<char*, uint32_t> livePool;
    for (auto& entry : live)
        if (IsPoolAddress(p.state, entry.first)) livePool.insert(entry);
    Totals reported = ReportedTotals(p.state);
    EXPECT_EQ(reported.free, ExpectedFreeBytes(p.state, livePool));
    for (auto& [block, size] : live) PoolRelease(p.state, p.ownerFlag, block);
    EXPECT_EQ(ReportedTotals(p.state).free, ExpectedFreeBytes(p.state, {}));
}

// Purpose: pool blocks handed to 8 other threads through a shared exchange
// and released there (deferred list, spin lock) while the owner keeps
// allocating and releasing are all back on their class lists exactly once
// after the drains. Blocks go over in batches of 64: a wake per block would
// cost a trip through the Wine server each and make the run minutes long.
// Run length: 200,000 blocks handed over at scale 1; a hang fails it.
TEST(PoolStress, CrossThreadReleasesLoseAndDuplicateNothing) {
    test::OwnedPool p;
    constexpr int kThreads = 8;
    constexpr size_t kBatch = 64;
    const uint32_t handOvers = 200000u * test::Scale();
    korvane::test::Watchdog watchdog(std::chrono::seconds(60 * test::Scale()),
                                     "cross-thread releases");
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::vector<void*>> exchange;
    bool done = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            int flag = 0;  // not the owner
            for (;;) {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return done || !exchange.empty(); });
                if (exchange.empty()) return;
                std::vector<void*> batch = std::move(exchange.front());
                exchange.pop_front();
                lock.unlock();
                for (void* block : batch) PoolRelease(p.state, flag, block);
            }
        });
    std::vector<void*> batch;
    auto handOver = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            exchange.push_back(std::move(batch));
        }
        batch.clear();
        ready.notify_one();
    };
    std::mt19937 random(99);
    std::vector<void*> kept;
    for (uint32_t i = 0; i < handOvers; ++i) {
        batch.push_back(PoolAllocate(p.state, &p.ownerFlag, 1 + random() % 512));
        if (batch.size() == kBatch) handOver();
        // The owner's own traffic, which drains every 4,096th release.
        void* own = PoolAllocate(p.state, &p.ownerFlag, 1 + random() % 512);
        if (random() % 2)
            PoolRelease(p.state, p.ownerFlag, own);
        else
            kept.push_back(own);
        if (kept.size() > 1000) {
            PoolRelease(p.state, p.ownerFlag, kept.back());
            kept.pop_back();
        }
    }
    if (!batch.empty()) handOver();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    ready.notify_all();
    for (auto& t : threads) t.join();
    for (void* block : kept) PoolRelease(p.state, p.ownerFlag, block);
    DrainDeferredList(p.state);

    std::set<void*> listed;
    for (uint32_t c = 0; c < kClassCount; ++c)
        for (void* b = p.state.pFreeList[c]; b != nullptr; b = NextFree(b)) {
            ASSERT_TRUE(listed.insert(b).second) << "a block is on the lists twice";
            ASSERT_EQ(ClassOfBlock(p.state, b), c) << "a block is on another class's list";
        }
    EXPECT_EQ(p.state.pDeferredList, nullptr);
    EXPECT_EQ(listed.size(), CarvedBlocks(p.state)) << "every carved block is free again";
    EXPECT_EQ(ReportedTotals(p.state).free, ExpectedFreeBytes(p.state, {}));
}

// Purpose: with every chunk taken, the full class is served by the heap
// while a class that still has room keeps refilling, and releases of both
// kinds go where they belong. Run length: about 12,000 blocks.
TEST(PoolStress, ExhaustedClassFallsBackToTheHeap) {
    test::OwnedPool p;
    void* small = PoolAllocate(p.state, &p.ownerFlag, 8);  // chunk 0: class 0
    std::vector<void*> large;
    for (;;) {
        void* block = PoolAllocate(p.state, &p.ownerFlag, 32768);
        ASSERT_NE(block, nullptr);
        large.push_back(block);
        if (!IsPoolAddress(p.state, block)) break;
    }
    EXPECT_EQ(large.size(), 95u * 128u + 1u) << "chunks 1 to 95, 128 blocks each, then the heap";
    for (uint32_t i = 0; i < kChunkCount; ++i) EXPECT_NE(p.state.nChunkClass[i], kUnassigned);
    std::vector<void*> smalls;
    for (int i = 0; i < 20000; ++i) smalls.push_back(PoolAllocate(p.state, &p.ownerFlag, 8));
    for (void* b : smalls)
        ASSERT_TRUE(IsPoolAddress(p.state, b)) << "class 0 still refills in chunk 0";
    for (void* b : large) PoolRelease(p.state, p.ownerFlag, b);
    for (void* b : smalls) PoolRelease(p.state, p.ownerFlag, b);
    PoolRelease(p.state, p.ownerFlag, small);
    EXPECT_EQ(ReportedTotals(p.state).free, ExpectedFreeBytes(p.state, {}));
    EXPECT_TRUE(IsPoolAddress(p.state, PoolAllocate(p.state, &p.ownerFlag, 32768)))
        << "freed large blocks are reused";
}

// Purpose: a commit refused at a random point, or a heap that refuses,
// leaves the pool consistent and serving once the fault is cleared.
// Run length: 40 fault points, 20,000 requests each.
TEST(PoolStress, FaultsLeaveThePoolUsable) {
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        test::OwnedPool p;
        os::FailCommitAfter(1 + random() % 30);
        std::vector<void*> blocks;
        for (int i = 0; i < 20000; ++i) {
            os::FailHeap(i % 1000 == 999);
            void* block = PoolAllocate(p.state, &p.ownerFlag, RandomSize(random));
            if (block) blocks.push_back(block);
        }
        os::FailHeap(false);
        os::FailCommitAfter(0);
        std::map<char*, uint32_t> none;
        for (void* b : blocks) PoolRelease(p.state, p.ownerFlag, b);
        ASSERT_EQ(ReportedTotals(p.state).free, ExpectedFreeBytes(p.state, none))
            << "round " << round;
        ASSERT_NE(PoolAllocate(p.state, &p.ownerFlag, 100), nullptr);
    }
}
