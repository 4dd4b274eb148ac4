// The fast frame-chain walk on chains built by hand inside this thread's
// stack: which records it trusts, where it stops, what it skips.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "symbols/frame_chain.h"

namespace {

using korvane::symbols::ChainRecord;
using korvane::symbols::ExpectedFrames;
using korvane::symbols::MatchFrameChain;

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
const auto kExpectNothing = [](uint32_t) { return ExpectedFrames{nullptr, 0}; };

// The walk without an expectation: every frame kept is stored.
template <class Skip>
uint32_t CollectFrameChain(const ChainRecord* first, uint32_t* frames, uint32_t room, Skip skip) {
    uint32_t kept = 0;
    EXPECT_FALSE(MatchFrameChain(first, frames, room, skip, kExpectNothing, &kept));
    return kept;
}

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
    {"a link into the record itself", [](HandChain& c) { c.At(2)->pOuter = Shifted(c.At(2), 4); },
     3},
    {"a misaligned link", [](HandChain& c) { c.At(2)->pOuter = Shifted(c.At(3), 2); }, 3},
    {"a link out of the stack",
     [](HandChain& c) { c.At(2)->pOuter = reinterpret_cast<ChainRecord*>(notOnTheStack); }, 3},
    {"a return address of 0", [](HandChain& c) { c.At(2)->nReturnAddress = 0; }, 2},
    {"a return address into the stack",
     [](HandChain& c) {
         c.At(2)->nReturnAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.At(5)));
     },
     2},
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
    const auto ownFirstTwo = [](uint32_t address) {
        return address == kCode + 0 || address == kCode + 1;
    };
    uint32_t frames[8];
    const uint32_t count = CollectFrameChain(first, frames, 8, ownFirstTwo);
    EXPECT_EQ(std::vector<uint32_t>(frames, frames + count),
              (std::vector<uint32_t>{kCode + 2, kCode + 3, kCode + 0, kCode + 5}));
    const auto ownAll = [](uint32_t) { return true; };
    EXPECT_EQ(CollectFrameChain(first, frames, 8, ownAll), 0u);
}

// A walk that meets the frames it expects stores nothing and says so; any
// difference (a frame, one more, one fewer) gives the frames it found.
TEST(FrameChain, ExpectedFramesAreMatchedWithoutStoringAndDifferencesAreKept) {
    HandChain chain;
    ChainRecord* first = chain.Build(5);
    const std::vector<uint32_t> same = Expected(5);
    std::vector<uint32_t> changed = same;
    changed[3] += 0x100;
    const std::vector<uint32_t> shorter(same.begin(), same.begin() + 4);
    std::vector<uint32_t> longer = same;
    longer.push_back(kCode + 99);
    struct Row {
        const char* what;
        const std::vector<uint32_t>* expected;
        uint32_t room;
        bool matches;
        uint32_t kept;
    } rows[] = {
        {"the same frames", &same, 64, true, 0},
        {"the same frames, as far as the room goes", &shorter, 4, true, 0},
        {"one frame differs", &changed, 64, false, 5},
        {"one frame fewer expected", &shorter, 64, false, 5},
        {"one frame more expected", &longer, 64, false, 5},
        {"more expected than the room", &same, 3, false, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        uint32_t frames[64];
        for (uint32_t& f : frames) f = 0xEEEEEEEE;
        uint32_t kept = 99;
        uint32_t innermost = 0;
        const auto expect = [&](uint32_t address) {
            innermost = address;
            return ExpectedFrames{row.expected->data(),
                                  static_cast<uint32_t>(row.expected->size())};
        };
        EXPECT_EQ(MatchFrameChain(first, frames, row.room, kSkipNothing, expect, &kept),
                  row.matches)
            << row.what;
        EXPECT_EQ(innermost, kCode) << row.what;
        EXPECT_EQ(kept, row.kept) << row.what;
        if (row.matches) {
            EXPECT_EQ(frames[0], 0xEEEEEEEEu) << row.what;  // nothing stored
        }
        EXPECT_EQ(std::vector<uint32_t>(frames, frames + kept),
                  std::vector<uint32_t>(same.begin(), same.begin() + kept))
            << row.what;
    }
}

// A return address into the stack ends the walk there also when it comes
// while expected frames are matched, in place of one or just after them.
TEST(FrameChain, AReturnAddressIntoTheStackEndsAMatchedWalk) {
    const std::vector<uint32_t> all = Expected(5), firstThree = Expected(3);
    struct Row {
        const char* what;
        const std::vector<uint32_t>* expected;
        bool matches;
        uint32_t kept;
    } rows[] = {
        {"in place of an expected frame", &all, false, 3},
        {"just after the expected frames", &firstThree, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HandChain chain;
        ChainRecord* first = chain.Build(6);
        chain.At(3)->nReturnAddress =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(chain.At(5)));
        uint32_t frames[64];
        uint32_t kept = 99;
        const auto expect = [&](uint32_t) {
            return ExpectedFrames{row.expected->data(),
                                  static_cast<uint32_t>(row.expected->size())};
        };
        EXPECT_EQ(MatchFrameChain(first, frames, 64, kSkipNothing, expect, &kept), row.matches);
        EXPECT_EQ(kept, row.kept);
        EXPECT_EQ(std::vector<uint32_t>(frames, frames + kept), Expected(static_cast<int>(kept)));
    }
}

}  // namespace
