// The checked build's registry of heap blocks (heap_registry.h), on the
// code linked into this program: its open-addressing table under many
// threads at once, and its removal, which moves later records of a probe run
// back into the gap. A registered block must be found with its own size
// until it is taken, once, and never after. The addresses are never
// dereferenced: the registry keeps numbers only.
//
// Run length: 8 threads of 6,000 rounds (each registers one block, looks up
// two, takes one), times KORVANE_TEST_SCALE; 2,100 removals from a table of
// 2,100 records, every remaining record looked up after each.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checked/alloc_records.h"
#include "checked/heap_registry.h"
#include "support/test_scale.h"

using namespace korvane::pool::checked;

namespace {

const void* At(uintptr_t address) { return reinterpret_cast<const void*>(address); }

// A size that tells each address's record apart from its neighbours'.
uint32_t SizeOf(uintptr_t address) { return static_cast<uint32_t>(address >> 3) % 65521u + 1; }

// What went wrong, counted by every thread.
struct Faults {
    std::atomic<uint32_t> refused{0};  // registration refused
    std::atomic<uint32_t> lost{0};     // not found, or found with another's size, while registered
    std::atomic<uint32_t> doubled{0};  // still found after it was taken
    uint32_t Count() const { return refused.load() + lost.load() + doubled.load(); }
};

void Register(uintptr_t address, uint32_t number, Faults& faults) {
    if (!RegisterHeapBlock(At(address), number, SizeOf(address), nullptr)) ++faults.refused;
}

void ExpectHeld(uintptr_t address, Faults& faults) {
    const HeapView view = LookUpHeapBlock(At(address));
    if (view.nFound != kHeapLive || view.story.nSize != SizeOf(address)) ++faults.lost;
}

void Take(uintptr_t address, Faults& faults) {
    const HeapView view = TakeHeapRecord(At(address));
    if (view.nFound != kHeapLive || view.story.nSize != SizeOf(address)) ++faults.lost;
    if (LookUpHeapBlock(At(address)).nFound != kHeapUnknown) ++faults.doubled;
}

// Grows the table to `records` and empties it again: the table never
// shrinks, so the threads below run without a growth in between.
void GrowTableFor(uint32_t records) {
    Faults faults;
    for (uint32_t i = 1; i <= records; ++i) Register(uintptr_t{0xF0000000u} + i * 8, i, faults);
    for (uint32_t i = 1; i <= records; ++i) TakeHeapRecord(At(uintptr_t{0xF0000000u} + i * 8));
    ASSERT_EQ(faults.refused.load(), 0u);
}

}  // namespace

// Every thread walks the same sequence of low address bits, its own in the
// bits above 2^28: the home slot comes from the low bits, so the threads'
// blocks meet in the same probe runs, each run several records long, and
// every insertion and removal in them races the other threads' (with a
// table of 32,768 slots at most a twentieth full, no growth among them).
// The threads stop at the first fault: a registry that lost its lock would
// go on to miscount its records and grow the table under the others' feet.
TEST(HeapRegistry, ManyThreadsRegisteringAndReleasingAtOnceLoseAndDoubleNothing) {
    ResetRecordsForTest();
    GrowTableFor(24000);
    constexpr uint32_t kThreads = 8, kWindow = 192;  // blocks each thread holds at once
    const uint32_t rounds = 6000 * korvane::test::Scale();
    Faults faults;
    std::atomic<uint32_t> ready{0};
    auto work = [&](uint32_t thread) {
        auto address = [thread](uint32_t i) {
            return (uintptr_t{thread + 1} << 28) | (((i * 0x9E3779B1u) & 0x00FFFFFFu) + 1) << 3;
        };
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (uint32_t i = 0; i < rounds && faults.Count() == 0; ++i) {
            Register(address(i), i + 1, faults);
            ExpectHeld(address(i), faults);
            if (i >= kWindow) {
                ExpectHeld(address(i - kWindow / 2), faults);
                Take(address(i - kWindow), faults);
            }
        }
        for (uint32_t i = rounds > kWindow ? rounds - kWindow : 0;
             i < rounds && faults.Count() == 0; ++i)
            Take(address(i), faults);
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(faults.refused.load(), 0u) << "registrations refused";
    EXPECT_EQ(faults.lost.load(), 0u) << "records lost, or holding another block's size";
    EXPECT_EQ(faults.doubled.load(), 0u) << "records still found after they were taken";
    EXPECT_TRUE(HeapRegistryComplete());
}

// Removal in a table half full of scattered addresses (runs that merge and
// wrap around the end, records away from their home) and of groups that
// share a home (addresses equal below 2^25): after each removal every
// record left is found with its size, and every one taken is gone.
TEST(HeapRegistry, EachRemovalLeavesEveryOtherRecordFindable) {
    ResetRecordsForTest();
    std::vector<uintptr_t> addresses;
    std::set<uintptr_t> seen;
    uint32_t random = 12345;
    auto next = [&random] { return random = random * 1664525u + 1013904223u; };
    while (addresses.size() < 2000) {
        const uintptr_t address = (next() >> 4) & 0x0FFFFFF8u;
        if (address != 0 && seen.insert(address).second) addresses.push_back(address);
    }
    for (uint32_t group = 0; group < 10; ++group)  // 10 homes of 10 records each
        for (uintptr_t j = 0; j < 10; ++j)
            addresses.push_back(((uintptr_t{group} * 1024 + 8) | (j + 1) << 25) + 0x80000000u);
    Faults faults;
    for (uint32_t i = 0; i < addresses.size(); ++i) Register(addresses[i], i + 1, faults);
    ASSERT_EQ(faults.refused.load(), 0u);

    std::vector<uintptr_t> order = addresses;  // removed in a shuffled order
    for (size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[next() % (i + 1)]);
    std::set<uintptr_t> held(addresses.begin(), addresses.end());
    uint32_t badRemovals = 0;
    for (uintptr_t removed : order) {
        Take(removed, faults);
        held.erase(removed);
        const uint32_t lostBefore = faults.lost.load();
        for (uintptr_t address : held) ExpectHeld(address, faults);
        if (faults.lost.load() != lostBefore && badRemovals++ == 0)
            ADD_FAILURE() << "after taking " << std::hex << removed << ", " << std::dec
                          << faults.lost.load() - lostBefore
                          << " records left are not found with their size";
    }
    EXPECT_EQ(badRemovals, 0u) << "removals that hid other records";
    EXPECT_EQ(faults.lost.load(), 0u);
    EXPECT_EQ(faults.doubled.load(), 0u);
}
