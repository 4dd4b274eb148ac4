// The fast frame-chain walk on chains built by hand inside this thread's
// stack: which records it trusts, where it stops, what it skips.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "symbols/frame_chain.h"

namespace {

using korvane::symbols::ChainRecord;
using korvane::symbols::CollectFrameChain;

constexpr uint32_t kCode = 0x00401000;  // a return address that lies in no stack

// Records laid out rising in one array of this test's frame: record i at
// words[2 * i * spacing], linked to record i + 1, return address kCode + i.
struct HandChain {
    alignas(8) uint32_t words[256] = {};
    ChainRecord* At(int index, int spacing = 1) {
        return reinterpret_cast<ChainRecord*>(&words[2 * index * spacing]);
    }
    ChainRecord* Build(int count, int spacing = 1) {
        for (int i = 0; i < count; ++i) {
            At(i, spacing)->pOuter = i + 1 < count ? At(i + 1, spacing) : nullptr;
            At(i, spacing)->nReturnAddress = kCode + i;
        }
        return At(0);
    }
};

const auto kSkipNothing = [](uint32_t) { return false; };

std::vector<uint32_t> Walk(const ChainRecord* first, uint32_t room = 64) {
    uint32_t frames[64];
    const uint32_t count = CollectFrameChain(first, frames, room, kSkipNothing);
    return std::vector<uint32_t>(frames, frames + count);
}

std::vector<uint32_t> Expected(int count) {
    std::vector<uint32_t> addresses;
    for (int i = 0; i < count; ++i) addresses.push_back(kCode + i);
    return addresses;
}

TEST(FrameChain, RisingChainIsFollowedToItsEndOrTheRoom) {
    HandChain chain;
    ChainRecord* first = chain.Build(5, 3);
    EXPECT_EQ(Walk(first), Expected(5));     // ends at the null link
    EXPECT_EQ(Walk(first, 3), Expected(3));  // ends at the room
    EXPECT_EQ(Walk(first, 1), Expected(1));
}

// Each row breaks the link out of record 2 (or its return address) in one
// way; the walk keeps the records before the break, and never reads past it.
struct Break {
    const char* what;
    void (*make)(HandChain& chain);
    int kept;
};

alignas(8) uint32_t notOnTheStack[2] = {0, kCode};

ChainRecord* Shifted(ChainRecord* record, int bytes) {
    return reinterpret_cast<ChainRecord*>(reinterpret_cast<char*>(record) + bytes);
}

const Break kBreaks[] = {
    {"a link to itself", [](HandChain& c) { c.At(2)->pOuter = c.At(2); }, 3},
    {"a link downwards", [](HandChain& c) { c.At(2)->pOuter = c.At(1); }, 3},
    {"a link into the record itself", [](HandChain& c) { c.At(2)->pOuter = Shifted(c.At(2), 4); }, 3},
    {"a misaligned link", [](HandChain& c) { c.At(2)->pOuter = Shifted(c.At(3), 2); }, 3},
    {"a link out of the stack",
     [](HandChain& c) { c.At(2)->pOuter = reinterpret_cast<ChainRecord*>(notOnTheStack); }, 3},
    {"a return address of 0", [](HandChain& c) { c.At(2)->nReturnAddress = 0; }, 2},
    {"a return address into the stack",
     [](HandChain& c) { c.At(2)->nReturnAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.At(5))); }, 2},
};

TEST(FrameChain, EachKindOfBrokenRecordEndsTheWalkThere) {
    for (const Break& row : kBreaks) {
        HandChain chain;
        chain.Build(6);
        row.make(chain);
        EXPECT_EQ(Walk(chain.At(0)), Expected(row.kept)) << row.what;
    }
}

TEST(FrameChain, RecordsOutsideTheStackAreNeverRead) {
    EXPECT_TRUE(Walk(reinterpret_cast<const ChainRecord*>(notOnTheStack)).empty());
    EXPECT_TRUE(Walk(nullptr).empty());
    EXPECT_TRUE(Walk(reinterpret_cast<const ChainRecord*>(uintptr_t{0xFFFFFFF8})).empty());
}

// The library's own frames are skipped only before the first frame kept.
TEST(FrameChain, SkippedFramesAreOnlyTheInnermostRun) {
    HandChain chain;
    ChainRecord* first = chain.Build(6);
    chain.At(4)->nReturnAddress = kCode + 0;  // a second visit of a skipped address, further out
    const auto ownFirstTwo = [](uint32_t address) { return address == kCode + 0 || address == kCode + 1; };
    uint32_t frames[8];
    const uint32_t count = CollectFrameChain(first, frames, 8, ownFirstTwo);
    EXPECT_EQ(std::vector<uint32_t>(frames, frames + count),
              (std::vector<uint32_t>{kCode + 2, kCode + 3, kCode + 0, kCode + 5}));
    const auto ownAll = [](uint32_t) { return true; };
    EXPECT_EQ(CollectFrameChain(first, frames, 8, ownAll), 0u);
}

}  // namespace
