// Reservation, chunk choice, slab commit and carving, address to class.
#include <gtest/gtest.h>

#include <cstring>

#include "module/platform.h"
#include "owned_pool.h"
#include "pool/size_classes.h"
#include "support/address_space.h"
#include "support/debug_capture.h"

using namespace korvane;
using namespace korvane::pool;
using korvane::test::ListLength;
using korvane::test::OwnedPool;

namespace {

// Refills a class as the allocator would: only once its list is empty.
bool Refill(OwnedPool& p, uint32_t sizeClass) {
    // Blocks still on the list are dropped, not released, which lets a test force slab after slab
    // without using any. They are lost to the pool until OwnedPool's destructor gives the whole
    // range back.
    p.state.pFreeList[sizeClass] = nullptr;
    return RefillClass(p.state, sizeClass);
}

}  // namespace

TEST(PoolLayout, ReservationSetsUpNinetySixUnassignedChunks) {
    OwnedPool p;
    p.Reserve();
    ASSERT_TRUE(IsPoolReserved(p.state));
    // VirtualAlloc places reservations on 64 KiB boundaries, so slabs of 65,536 bytes counted from
    // the base are aligned as well.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.Base()) % 0x10000, 0u);
    EXPECT_EQ(test::ReservationSize(p.Base()), kPoolBytes);
    for (uint32_t n = 0; n < kChunkCount; ++n) {
        // A cursor at its chunk's own start means that nothing is carved there yet; null is kept
        // for a chunk that can give no slab.
        EXPECT_EQ(p.state.pChunkCursor[n], p.Chunk(n));
        EXPECT_EQ(p.state.nChunkClass[n], kUnassigned);
    }
}

TEST(PoolLayout, FirstRefillOfClassZeroCarvesChunkZerosFirstSlab) {
    OwnedPool p;
    p.Reserve();
    ASSERT_TRUE(Refill(p, 0));
    EXPECT_EQ(p.state.nChunkClass[0], 0);
    EXPECT_EQ(p.state.pChunkCursor[0], p.Base() + 65536);
    // Descending addresses from offset 65,528 down to the slab's first block.
    char* expected = p.Base() + 65528;
    uint32_t count = 0;
    // The walk steps down 8 bytes a block, from 8,191 * 8 = 65,528 to offset 0, so a gap, a repeat
    // or a wrong order fails at the first bad block.
    for (void* b = p.state.pFreeList[0]; b != nullptr; b = NextFree(b), expected -= 8, ++count)
        ASSERT_EQ(b, expected) << "block " << count;
    EXPECT_EQ(count, 8192u);
}

// The head is the slab's last whole block, at (count - 1) * size. For 24-byte blocks, 65,536 / 24
// gives 2,730 blocks and the head is at 2,729 * 24 = 65,496; the 16 bytes left over belong to no
// block.
TEST(PoolLayout, EveryClassCarvesItsSlabAsTheTableSays) {
    // Block count and head offset of one slab, per class.
    const std::pair<uint32_t, uint32_t> slab[24] = {
        {8192, 65528}, {4096, 65520}, {2730, 65496}, {2048, 65504}, {1365, 65472}, {1024, 65472},
        {682, 65376},  {512, 65408},  {341, 65280},  {256, 65280},  {170, 64896},  {128, 65024},
        {85, 64512},   {64, 64512},   {42, 62976},   {32, 63488},   {21, 61440},   {16, 61440},
        {10, 55296},   {8, 57344},    {5, 49152},    {4, 49152},    {2, 24576},    {2, 32768},
    };
    OwnedPool p;
    p.Reserve();
    for (uint32_t c = 0; c < 24; ++c) {
        ASSERT_TRUE(Refill(p, c));
        // Class c took chunk c, the lowest unassigned one.
        EXPECT_EQ(p.state.nChunkClass[c], c);
        EXPECT_EQ(ListLength(p.state.pFreeList[c]), slab[c].first) << "class " << c;
        EXPECT_EQ(p.state.pFreeList[c], p.Chunk(c) + slab[c].second) << "class " << c;
    }
}

TEST(PoolLayout, SecondClassTakesTheNextChunkNeverTheFirst) {
    OwnedPool p;
    p.Reserve();
    ASSERT_TRUE(Refill(p, 0));
    // Chunk 0 still has room for 63 slabs, but a chunk serves a single class, since a block's
    // class is looked up by its chunk.
    ASSERT_TRUE(Refill(p, 5));
    EXPECT_EQ(p.state.nChunkClass[1], 5);
    EXPECT_EQ(p.state.pChunkCursor[0], p.Chunk(0) + 65536);
    EXPECT_EQ(p.state.pChunkCursor[1], p.Chunk(1) + 65536);
}

TEST(PoolLayout, SixtyFourthRefillFillsTheChunkAndTheNextTakesANewOne) {
    OwnedPool p;
    p.Reserve();
    ASSERT_TRUE(Refill(p, 3));
    // With chunk 1 taken by another class, class 3 must go on in chunk 2, so its chunks need not
    // be neighbours.
    ASSERT_TRUE(Refill(p, 7));  // chunk 1
    for (int slab = 2; slab <= 63; ++slab) ASSERT_TRUE(Refill(p, 3));
    EXPECT_EQ(p.state.pChunkCursor[0], p.Chunk(0) + 63 * 65536);
    ASSERT_TRUE(Refill(p, 3));  // the 64th slab of chunk 0
    // The cursor becomes null instead of pointing at the chunk's end, which is also the address
    // where chunk 1 starts.
    EXPECT_EQ(p.state.pChunkCursor[0], nullptr);
    ASSERT_TRUE(Refill(p, 3));
    EXPECT_EQ(p.state.nChunkClass[2], 3);
    EXPECT_EQ(p.state.pFreeList[3], p.Chunk(2) + 65504);
}

TEST(PoolLayout, WithEveryChunkTakenAFullClassCannotRefillButOthersCan) {
    OwnedPool p;
    p.Reserve();
    // Chunks 0-94 filled by class 23 (two blocks a slab keeps this cheap),
    // chunk 95 given to class 5 with room to spare.
    for (int i = 0; i < 95 * 64; ++i) ASSERT_TRUE(Refill(p, 23));
    ASSERT_TRUE(Refill(p, 5));
    EXPECT_EQ(p.state.nChunkClass[95], 5);

    // Both lists are emptied before the snapshot and RefillClass is called directly, because the
    // Refill helper's own write would show up as a difference.
    p.state.pFreeList[23] = nullptr;
    p.state.pFreeList[7] = nullptr;
    FastMemPool before;
    // A byte copy takes any padding along, which memcmp compares too and a plain assignment need
    // not preserve.
    memcpy(&before, &p.state, sizeof before);
    // Class 23 owns chunks but all are full, while class 7 owns none and finds none unassigned:
    // two different ways to run out.
    EXPECT_FALSE(RefillClass(p.state, 23));
    EXPECT_FALSE(RefillClass(p.state, 7));
    EXPECT_EQ(memcmp(&before, &p.state, sizeof before), 0) << "a failed refill changed the pool";
    EXPECT_TRUE(Refill(p, 5));
    EXPECT_EQ(p.state.pChunkCursor[95], p.Chunk(95) + 2 * 65536);
}

TEST(PoolLayout, RefusedCommitFailsTheRefillAndChangesNothing) {
    OwnedPool p;
    p.Reserve();
    ASSERT_TRUE(Refill(p, 4));
    p.state.pFreeList[4] = nullptr;
    FastMemPool before;
    memcpy(&before, &p.state, sizeof before);
    // With 1, the very next commit fails, and the fault is then spent, so it has to be armed again
    // for class 9 below.
    os::FailCommitAfter(1);
    EXPECT_FALSE(RefillClass(p.state, 4));
    EXPECT_EQ(memcmp(&before, &p.state, sizeof before), 0);
    // A class that has no chunk yet must not be given one either.
    os::FailCommitAfter(1);
    EXPECT_FALSE(RefillClass(p.state, 9));
    // Chunk 1 is the one class 9 would have taken. Were it marked before the commit succeeded, a
    // refusal would tie it to a class without a slab.
    EXPECT_EQ(p.state.nChunkClass[1], kUnassigned);
    EXPECT_TRUE(RefillClass(p.state, 4));  // the fault fired once only
    // The retry carves the second slab, the same one that was refused, so no slab was skipped.
    EXPECT_EQ(p.state.pChunkCursor[0], p.Chunk(0) + 2 * 65536);
}

TEST(PoolLayout, PoolAddressesAreExactlyTheReservedRange) {
    OwnedPool p;
    // If the base is still null, testing only address minus base against the pool's 402,653,184
    // bytes would accept 0, 1 and 0x10000000 (268,435,456).
    for (uintptr_t a : {uintptr_t{0}, uintptr_t{1}, uintptr_t{0x10000000}, uintptr_t{0xFFFFFFFF}})
        EXPECT_FALSE(IsPoolAddress(p.state, reinterpret_cast<void*>(a))) << "before reservation";
    p.Reserve();
    EXPECT_TRUE(IsPoolAddress(p.state, p.Base()));
    EXPECT_TRUE(IsPoolAddress(p.state, p.Base() + kPoolBytes - 1));
    EXPECT_FALSE(IsPoolAddress(p.state, p.Base() + kPoolBytes));
    EXPECT_FALSE(IsPoolAddress(p.state, p.Base() - 1));
    EXPECT_FALSE(IsPoolAddress(p.state, nullptr));
}

TEST(PoolLayout, ClassOfBlockIsTheClassOfItsChunk) {
    OwnedPool p;
    p.Reserve();
    ASSERT_TRUE(Refill(p, 0));
    ASSERT_TRUE(Refill(p, 22));
    ASSERT_TRUE(Refill(p, 13));
    EXPECT_EQ(ClassOfBlock(p.state, p.Chunk(0)), 0u);
    EXPECT_EQ(ClassOfBlock(p.state, p.Chunk(1) + 24576), 22u);
    // This byte lies in the chunk's 64th slab, while only the first is carved: the answer depends
    // on the chunk number, not on a block being there.
    EXPECT_EQ(ClassOfBlock(p.state, p.Chunk(2) + kChunkBytes - 1), 13u);
}

TEST(PoolLayout, RefusedReservationWritesTheMessageOnceAndNothingIsPool) {
    // The address space must be used up before Reserve runs, and is released again before the
    // checks, which may need memory themselves.
    ASSERT_GT(test::ExhaustAddressSpace(kPoolBytes), 0);
    OwnedPool p;
    std::vector<std::string> messages;
    {
        test::DebugCapture capture;
        p.Reserve();
        messages = capture.Messages();
    }
    test::ReleaseAllReservations();
    EXPECT_EQ(messages, std::vector<std::string>{
                            "Fast memory manager failed to find contigous memory block\n"});
    // The base now holds a marker, not a range, so code must ask IsPoolReserved before using or
    // freeing it, as OwnedPool's destructor does.
    EXPECT_EQ(p.state.pPoolBase, kFailedPool);
    for (char* cursor : p.state.pChunkCursor) EXPECT_EQ(cursor, nullptr);
    for (uintptr_t a :
         {uintptr_t{0}, uintptr_t{0x10000}, uintptr_t{0xC0000000}, uintptr_t{0xC8000000}})
        EXPECT_FALSE(IsPoolAddress(p.state, reinterpret_cast<void*>(a)));
    EXPECT_FALSE(RefillClass(p.state, 0));
}

// A large-address-aware process can be given a range that starts at the
// failure marker; read as a refusal, its blocks would be handed to free.
TEST(PoolLayout, ReservationAtTheFailureMarkerIsReplacedAndGivenBack) {
    // This must come before Reserve, as it steers the next reservation onto the marker address.
    os::ReserveNextAt(kFailedPool);
    OwnedPool p;
    std::vector<std::string> messages;
    {
        test::DebugCapture capture;
        p.Reserve();
        messages = capture.Messages();
    }
    EXPECT_TRUE(messages.empty()) << "the pool was reserved, not refused";
    ASSERT_TRUE(IsPoolReserved(p.state));
    EXPECT_NE(p.state.pPoolBase, kFailedPool);
    EXPECT_TRUE(IsPoolAddress(p.state, p.Base()));
    EXPECT_FALSE(IsPoolAddress(p.state, kFailedPool));
    MEMORY_BASIC_INFORMATION info;
    // The state is asked of Windows itself, so a first range that was replaced but never released
    // would show as reserved.
    ASSERT_EQ(VirtualQuery(kFailedPool, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE)) << "the range at the marker was given back";
    ASSERT_TRUE(RefillClass(p.state, 0));
    EXPECT_TRUE(IsPoolAddress(p.state, p.state.pFreeList[0]));
}
