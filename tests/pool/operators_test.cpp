// The exported operators of Korvane.dll, in a real client process. GoogleTest
// allocates before any test runs, so the main thread is the pool's owner.
#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Korvane.h"
#include "support/address_space.h"
#include "support/bucket_primes.h"
#include "support/debug_capture.h"

using korvane::test::CountPoolReservations;
using korvane::test::InPoolReservation;

namespace {

template <class F>
void OnOtherThread(F body) {
    std::thread(body).join();
}

// Owner releases enough to run at least one drain of the deferred list.
void RunOwnerDrain() {
    for (int i = 0; i < 4096; ++i) operator delete(operator new(8));
}

}  // namespace

TEST(Operators, OwnerIsServedFromOnePoolReservation) {
    void* small = operator new(24);
    void* largest = operator new(32767);  // the checked DLL adds a byte of slack: 32,768 there
    void* array = operator new[](100);
    EXPECT_TRUE(InPoolReservation(small));
    EXPECT_TRUE(InPoolReservation(largest));
    EXPECT_TRUE(InPoolReservation(array));
    EXPECT_EQ(CountPoolReservations(), 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 8, 0u);
    operator delete(small);
    operator delete(largest);
    operator delete[](array);
}

TEST(Operators, LargeAndImpossibleRequestsGoToTheHeap) {
    void* over = operator new(32769);
    ASSERT_NE(over, nullptr);
    EXPECT_FALSE(InPoolReservation(over));
    operator delete(over);
    EXPECT_EQ(operator new(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(operator new[](0xFFFFFFFFu), nullptr);
    operator delete(nullptr);
    operator delete[](nullptr);
}

TEST(Operators, ReleasedBlocksAreReusedLastInFirstOut) {
    // One class in both DLLs, the checked one's byte of slack included.
    void* a = operator new(40);
    void* b = operator new(40);
    operator delete(a);
    operator delete(b);
    EXPECT_EQ(operator new(40), b);
    EXPECT_EQ(operator new(34), a);
    int* values = new int[10];
    delete[] values;
    EXPECT_EQ(new int[10], values);
}

TEST(Operators, OtherThreadsAreServedByTheHeap) {
    std::vector<void*> got;
    OnOtherThread([&] {
        for (unsigned size : {1u, 24u, 4096u, 32768u}) got.push_back(operator new(size));
    });
    for (void* p : got) {
        EXPECT_NE(p, nullptr);
        EXPECT_FALSE(InPoolReservation(p));
        operator delete(p);  // a heap block freed on the owner
    }
}

TEST(Operators, OtherThreadsReleaseIsHandedOutOnlyAfterADrain) {
    void* p = operator new(96);
    OnOtherThread([p] { operator delete(p); });
    void* next = operator new(96);
    EXPECT_NE(next, p);
    operator delete(next);
    RunOwnerDrain();
    std::set<void*> seen;
    for (int i = 0; i < 64; ++i) seen.insert(operator new(96));
    EXPECT_EQ(seen.count(p), 1u);
}

TEST(Operators, ConcurrentCrossThreadReleasesAllComeBack) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<void*> blocks;
    for (int i = 0; i < kThreads * kEach; ++i) blocks.push_back(operator new(192));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) operator delete(blocks[t * kEach + i]);
        });
    for (int i = 0; i < 10000; ++i) operator delete(operator new(64));
    for (auto& t : threads) t.join();
    RunOwnerDrain();
    // The checked DLL places one block in every thousand on guarded pages
    // of its own: the pool's blocks are the ones that come back, next.
    std::set<void*> back, pooled;
    for (void* block : blocks)
        if (InPoolReservation(block)) pooled.insert(block);
    EXPECT_GE(pooled.size(), blocks.size() - 4);
    for (size_t taken = 0; back.size() < pooled.size() && taken < blocks.size() + 16; ++taken) {
        void* block = operator new(192);
        if (InPoolReservation(block)) back.insert(block);
    }
    EXPECT_EQ(back, pooled);
}

TEST(Operators, DisablingOnAnotherThreadChangesNothing) {
    OnOtherThread([] { DisableFastMemAlloc(); });
    void* p = operator new(24);
    EXPECT_TRUE(InPoolReservation(p));
    operator delete(p);
}

// The free bytes that the pool report gives for the chunk of `size`-byte
// blocks; -1 when it lists none.
long ReportedFreeOfSize(int size) {
    korvane::test::DebugCapture capture;
    DumpMemoryBlockUtilization();
    const std::string marker = "; size = " + std::to_string(size) + "; ";
    for (const std::string& line : capture.Messages()) {
        const size_t at = line.find(marker);
        const size_t free = line.find("free = ");
        if (at != std::string::npos && free != std::string::npos)
            return std::stol(line.substr(free + 7));
    }
    return -1;
}

// After the owner gives up the pool, its release of a pool block is a
// foreign thread's: the block waits on the deferred list, and with no owner
// left to drain it, it never comes back to its class list.
TEST(Operators, DisablingOnTheOwnerEndsPoolServiceForThisProcess) {
    void* pooled = operator new(24);
    const long freeWhileLive = ReportedFreeOfSize(24);
    ASSERT_GE(freeWhileLive, 0);
    DisableFastMemAlloc();
    void* after = operator new(24);
    EXPECT_FALSE(InPoolReservation(after));
    operator delete(pooled);
    RunOwnerDrain();
    EXPECT_EQ(ReportedFreeOfSize(24), freeWhileLive) << "the block must stay on the deferred list";
    OnOtherThread([] { EXPECT_FALSE(InPoolReservation(operator new(24))); });
}

TEST(Operators, ExportedDataReadsAsDefined) {
    EXPECT_EQ(nDumbAllocBlockSizes[0], 8);
    EXPECT_EQ(nDumbAllocBlockSizes[23], 32768);
    EXPECT_EQ(nBlameLinker, 0);
    nBlameLinker = 12345;  // clients may write it; nothing changes
    EXPECT_TRUE(InPoolReservation(operator new(8)));
    const unsigned* primes = _Stl_prime<bool>::_M_list;
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(primes[i], korvane::test::kBucketPrimes[i]) << "prime " << i;
}

// A parser builds each document on the owner thread and a new thread deletes
// it: the owner never releases, so only its empty class lists can take the
// deferred blocks back. The pool must not grow round after round.
TEST(Operators, DocumentsFreedOnOtherThreadsKeepThePoolFlat) {
    constexpr int kRounds = 8;
    constexpr int kNodes = 30000;
    std::vector<uint64_t> committed;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<void*> document;
        for (int i = 0; i < kNodes; ++i) document.push_back(operator new(16 + (i * 37) % 240));
        ASSERT_TRUE(InPoolReservation(document.front()));
        committed.push_back(korvane::test::CommittedBytesOfReservation(document.front()));
        std::thread([&document] {
            for (void* node : document) operator delete(node);
        }).join();
    }
    for (int round = 1; round < kRounds; ++round)
        EXPECT_EQ(committed[round], committed[0]) << "round " << round;
}
