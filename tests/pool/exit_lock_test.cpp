// The pool's waits once the process is ending: a lock or a run-once work
// that a thread ended by ExitProcess left held is never waited for without
// bound (module/spin.h). The ended holder is modelled by a lock word set to
// held and never cleared, and the ending by the module's detach note; a
// watchdog fails a test that waits for good. process_exit_test.cpp shows
// the same through whole processes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "module/module_life.h"
#include "module/spin.h"
#include "owned_pool.h"
#include "pool/allocator.h"
#include "pool/deferred_list.h"
#include "support/watchdog.h"

using namespace korvane;
using namespace korvane::pool;
using korvane::test::OwnedPool;
using korvane::test::Watchdog;

namespace {

constexpr std::chrono::seconds kBound{20};

// The process is ending for the test's length only.
struct Ending {
    Ending() { module::NoteDetach(true); }
    ~Ending() { module::NoteDetach(false); }
};

struct HeldDeferredLock : OwnedPool {
    void* block = nullptr;
    HeldDeferredLock() {
        block = PoolAllocate(state, &ownerFlag, 64);
        state.nDeferredLock = 1;  // its holder was ended
    }
};

TEST(PoolAtExit, ReleaseOnAnotherThreadLeavesTheBlockUnreleased) {
    HeldDeferredLock pool;
    Watchdog watchdog(kBound, "a release at exit");
    const uint32_t skippedBefore = module::SkippedSteps();
    Ending ending;
    PoolRelease(pool.state, pool.otherFlag, pool.block);
    EXPECT_EQ(pool.state.pDeferredList, nullptr) << "the list was not touched";
    EXPECT_EQ(module::SkippedSteps(), skippedBefore + 1);
}

TEST(PoolAtExit, DrainIsSkippedAndTheDeferredBlocksStay) {
    HeldDeferredLock pool;
    void* deferred = PoolAllocate(pool.state, &pool.ownerFlag, 64);
    NextFree(deferred) = nullptr;
    pool.state.pDeferredList = deferred;  // deferred before the holder was ended
    Watchdog watchdog(kBound, "a drain at exit");
    Ending ending;
    DrainDeferredList(pool.state);
    EXPECT_EQ(pool.state.pDeferredList, deferred);
    // The class path's own drain, before it commits more: skipped too, and
    // the request is still served.
    void* fresh = PoolAllocate(pool.state, &pool.ownerFlag, 200);
    EXPECT_TRUE(IsPoolAddress(pool.state, fresh));
    EXPECT_EQ(pool.state.pDeferredList, deferred);
}

TEST(PoolAtExit, LaterTriesGiveUpAtOnce) {
    HeldDeferredLock pool;
    Watchdog watchdog(kBound, "releases at exit");
    Ending ending;
    const auto start = std::chrono::steady_clock::now();
    PoolRelease(pool.state, pool.otherFlag, pool.block);
    const auto first = std::chrono::steady_clock::now() - start;
    for (int i = 0; i < 1000; ++i) PoolRelease(pool.state, pool.otherFlag, pool.block);
    const auto thousand = std::chrono::steady_clock::now() - start - first;
    EXPECT_EQ(pool.state.nDeferredLock, spin::kAbandoned);
    // Each later try is one exchange, not the first one's bounded wait.
    EXPECT_LT(thousand, first * 100)
        << "a thousand later tries took longer than a hundred first ones";
}

// The bound applies at exit only: while the process runs, a held lock is
// waited for until its holder releases it.
TEST(PoolAtExit, WhileRunningTheLockIsWaitedFor) {
    HeldDeferredLock pool;
    Watchdog watchdog(kBound, "a release while running");
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        spin::ReleaseSpinLock(pool.state.nDeferredLock);
    });
    PoolRelease(pool.state, pool.otherFlag, pool.block);
    holder.join();
    EXPECT_EQ(pool.state.pDeferredList, pool.block) << "the release waited and was made";
}

TEST(PoolAtExit, RunOnceWorkLeftHalfWayIsNotWaitedFor) {
    uint32_t guard = 1;  // begun by a thread that was ended
    Watchdog watchdog(kBound, "a run-once wait at exit");
    Ending ending;
    EXPECT_FALSE(spin::BeginOnce(guard));
    EXPECT_FALSE(spin::OnceDone(guard)) << "the caller can tell the work was never done";
}

// The first pool request meets a reservation that an ended thread began: it
// is served by the heap.
TEST(PoolAtExit, ReservationLeftHalfWayLeavesTheRequestToTheHeap) {
    OwnedPool pool;
    pool.state.nReserveGuard = 1;
    Watchdog watchdog(kBound, "a first request at exit");
    Ending ending;
    void* block = PoolAllocate(pool.state, &pool.ownerFlag, 64);
    EXPECT_NE(block, nullptr);
    EXPECT_FALSE(IsPoolAddress(pool.state, block));
    EXPECT_EQ(pool.ownerFlag, 0);
    PoolRelease(pool.state, pool.ownerFlag, block);
}

}  // namespace
