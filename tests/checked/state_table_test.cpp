// The checked pool keeps a state table beside the pool. When the table
// cannot be reserved the pool is refused, as when its own range is, and the
// range it did get is given back rather than held unused.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "owned_pool.h"
#include "support/address_space.h"
#include "support/debug_capture.h"

using namespace korvane;
using namespace korvane::pool;

TEST(CheckedStates, PoolWithoutRoomForItsStateTableIsRefusedAndItsRangeGivenBack) {
    // One free range of exactly the pool's size, and none of 16 MiB elsewhere:
    // the pool fits, its 48 MiB table does not.
    void* hole = VirtualAlloc(nullptr, kPoolBytes, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(hole, nullptr);
    ASSERT_GT(test::ExhaustAddressSpace(16u << 20), 0);
    VirtualFree(hole, 0, MEM_RELEASE);

    test::OwnedPool p;
    std::vector<std::string> messages;
    {
        test::DebugCapture capture;
        p.Reserve();
        messages = capture.Messages();
    }
    MEMORY_BASIC_INFORMATION info;
    const bool queried = VirtualQuery(hole, &info, sizeof info) == sizeof info;
    test::ReleaseAllReservations();

    EXPECT_EQ(messages, std::vector<std::string>{
                            "Fast memory manager failed to find contigous memory block\n"});
    EXPECT_EQ(p.state.pPoolBase, kFailedPool);
    ASSERT_TRUE(queried);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE)) << "the pool's range was given back";
}
