// The heap watch's own lock, over its table of run-time DLLs, once the
// process is ending: a thread that ExitProcess ended inside it leaves it
// held, and a later look-up of a run-time not yet in the table (a module's
// GetProcAddress of malloc, a DLL's imports) must give up after the bounded
// wait (module/spin.h) instead of spinning for good. The ended holder is
// modelled by the lock word set to held, the ending by the module's detach
// note, as in tests/pool/exit_lock_test.cpp; a watchdog fails a test that
// waits for good. Each test runs in a process of its own, whose table has
// no entry yet.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

#include "checked/heap_watch.h"
#include "module/module_life.h"
#include "module/spin.h"
#include "support/watchdog.h"

using namespace korvane;
using korvane::test::Watchdog;

namespace {

constexpr std::chrono::seconds kBound{20};

void* Msvcrt() { return GetModuleHandleA("msvcrt.dll"); }

TEST(HeapWatchAtExit, RunTimeTableLockLeftHeldIsGivenUpAndCounted) {
    ASSERT_NE(Msvcrt(), nullptr);
    volatile uint32_t& lock = pool::checked::RuntimeLockForTest();
    lock = 1;  // its holder was ended
    const uint32_t skippedBefore = module::SkippedSteps();
    {
        Watchdog watchdog(kBound, "a run-time look-up at exit");
        module::NoteDetach(true);
        EXPECT_EQ(pool::checked::RuntimeEntryForTest(Msvcrt()), -1);
        EXPECT_EQ(module::SkippedSteps(), skippedBefore + 1);
        EXPECT_EQ(lock, spin::kAbandoned);
        // A later look-up gives up at once, and is counted again.
        EXPECT_EQ(pool::checked::RuntimeEntryForTest(Msvcrt()), -1);
        EXPECT_EQ(module::SkippedSteps(), skippedBefore + 2);
        module::NoteDetach(false);
    }
    // It was the lock: free, the same look-up makes the entry.
    spin::ReleaseSpinLock(lock);
    EXPECT_GE(pool::checked::RuntimeEntryForTest(Msvcrt()), 0);
}

// The bound applies at exit only: while the process runs, the look-up waits
// for the holder and then makes the entry.
TEST(HeapWatchAtExit, WhileRunningTheRunTimeTableLockIsWaitedFor) {
    ASSERT_NE(Msvcrt(), nullptr);
    volatile uint32_t& lock = pool::checked::RuntimeLockForTest();
    lock = 1;
    Watchdog watchdog(kBound, "a run-time look-up while running");
    std::thread holder([&lock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        spin::ReleaseSpinLock(lock);
    });
    const int entry = pool::checked::RuntimeEntryForTest(Msvcrt());
    holder.join();
    EXPECT_GE(entry, 0) << "the look-up waited and made the entry";
    EXPECT_EQ(lock, 0u);
}

}  // namespace
