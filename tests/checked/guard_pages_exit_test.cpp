// The guarded blocks' region lock once the process is ending: a thread that
// ExitProcess ended inside it leaves it held, and a later guarded block's
// placing or release must give up after the bounded wait (module/spin.h),
// do without its step and leave the lock as it found it, never release a
// lock it did not get. The ended holder is modelled by the lock word set to
// held, the ending by the module's detach note, as in
// heap_watch_exit_test.cpp; a watchdog fails a test that waits for good.
// Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <chrono>

#include "checked/guard_pages.h"
#include "checked/heap_watch.h"
#include "module/module_life.h"
#include "module/spin.h"
#include "support/watchdog.h"

using namespace korvane;
using korvane::test::Watchdog;

namespace {

constexpr std::chrono::seconds kBound{20};
const uint32_t kNew = pool::checked::FamilyOf(pool::checked::kFromNew, 0);

uintptr_t At(const void* block) { return reinterpret_cast<uintptr_t>(block); }

// Every block is guarded.
class GuardedBlocksAtExit : public ::testing::Test {
protected:
    void SetUp() override { pool::checked::guardConfig.nRate = 1; }
};

TEST_F(GuardedBlocksAtExit, PlacingWithTheRegionLockLeftHeldGivesUpAndServesNoGuardedBlock) {
    volatile uint32_t& lock = pool::checked::GuardLockForTest();
    lock = 1;  // its holder was ended
    const uint32_t skippedBefore = module::SkippedSteps();
    Watchdog watchdog(kBound, "a guarded block's placing at exit");
    module::NoteDetach(true);
    void* block = pool::checked::NewGuarded(64, __builtin_frame_address(0), kNew);
    module::NoteDetach(false);
    EXPECT_EQ(block, nullptr) << "placed without the lock";
    EXPECT_EQ(module::SkippedSteps(), skippedBefore + 1);
    EXPECT_EQ(lock, spin::kAbandoned) << "a lock it never got was released";
}

TEST_F(GuardedBlocksAtExit, ReleaseWithTheRegionLockLeftHeldLeavesTheBlockAndTheLock) {
    void* block = pool::checked::NewGuarded(64, __builtin_frame_address(0), kNew);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(pool::checked::FindGuarded(At(block)).bFound);
    volatile uint32_t& lock = pool::checked::GuardLockForTest();
    lock = 1;
    const uint32_t skippedBefore = module::SkippedSteps();
    Watchdog watchdog(kBound, "a guarded block's release at exit");
    module::NoteDetach(true);
    pool::checked::ReleaseGuarded(block, __builtin_frame_address(0), kNew, "delete");
    module::NoteDetach(false);
    const pool::checked::GuardedView view = pool::checked::FindGuarded(At(block));
    EXPECT_TRUE(view.bFound);
    EXPECT_FALSE(view.bReleased) << "its run was changed without the lock";
    EXPECT_EQ(module::SkippedSteps(), skippedBefore + 1);
    EXPECT_EQ(lock, spin::kAbandoned) << "a lock it never got was released";
}

}  // namespace
