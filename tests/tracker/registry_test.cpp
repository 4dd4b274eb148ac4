// Registration, release and blame on a tracker of the test's own, with real
// frames and real symbols. This file is the client code; the wrappers in
// fixtures/korvane and fixtures/vantle are not.
#include <gtest/gtest.h>

#include "client_file_guard.h"

#include <cstdlib>
#include <new>
#include <thread>

#include <windows.h>

#include "fixtures/wrappers.h"
#include "symbols/dbghelp_spy.h"
#include "module/platform.h"
#include "support/debug_capture.h"
#include "tracker/allocation_report.h"
#include "tracker/frame_walk.h"
#include "tracker/registry.h"
#include "tracker/user_frame.h"

using namespace korvane::tracker;

// The test program's own allocation operators, so that a test can make them
// refuse (the tracker must see null and drop the registration).
namespace {
volatile bool refuseAllocation = false;
}
// A refusal is a null return, not std::bad_alloc. The array form below calls this one, so the flag
// governs both.
void* operator new(size_t bytes) { return refuseAllocation ? nullptr : malloc(bytes ? bytes : 1); }
void* operator new[](size_t bytes) { return operator new(bytes); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

// The registry's key for a block: its address as a 32-bit number. Blamed call sites are compared
// in the same form.
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Each test gets a tracker of its own, fills it mostly through RegisterFromClient and then reads
// the maps directly. Those reads take no lock, so a test that starts threads joins them before it
// looks.
struct Tracker : ::testing::Test {
    // Counts the symbol lookups of this program's own (statically linked)
    // library code; installed before the first one.
    korvane::test::DbgHelpSpy spy{GetModuleHandleA(nullptr)};
    TrackerState state{};

    // A running total. Tests compare it before and after a step, so lookups made earlier do not
    // count.
    int LineLookups() const { return spy.Calls().lineFromAddr; }

    void SetUp() override {
        // The blame tests rest on frames of this file being judged client code, so this is checked
        // before any of them runs.
        ASSERT_TRUE(korvane::test::IsClientCode(reinterpret_cast<const void*>(&Addr)));
    }
    // Tests may end with blocks still registered, so the maps are destroyed here. They are made
    // and torn down together, which is why the registry's pointer stands for both.
    void TearDown() override {
        if (state.pRegistry) {
            state.pRegistry->Destroy();
            state.pCache->Destroy();
        }
    }
    // A client call site: the block is registered through both wrappers.
    __attribute__((noinline)) uint32_t RegisterFromClient(uint32_t size, void* block) {
        wrappers::OuterWrapper(state, size, block);
        // Keeps the wrapper call from being this function's last act, so its frame is still on the
        // stack during the walk, and has lastOuterReturn read from memory afterwards.
        __asm__ volatile("" ::: "memory");
        return wrappers::lastOuterReturn;
    }
    // Null means either no registry or no such block. The pointer leads into the map's own node,
    // so it must not be used after the block is released or the registry torn down.
    const AllocRecord* Record(const void* block) const {
        if (!state.pRegistry) return nullptr;
        auto* node = state.pRegistry->Find(Addr(block));
        return node ? &node->value : nullptr;
    }
    uint32_t RegistrySize() const { return state.pRegistry ? state.pRegistry->Size() : 0; }
};

// Only the addresses matter: they serve as keys, and the tracker is never given real heap blocks
// here.
int blockA, blockB, blockC;

}  // namespace

TEST_F(Tracker, BlameFallsOnTheClientsCallOfItsWrapper) {
    ASSERT_TRUE(spy.Installed());
    const int before = LineLookups();
    uint32_t site = RegisterFromClient(48, &blockA);
    ASSERT_NE(Record(&blockA), nullptr);
    EXPECT_EQ(Record(&blockA)->nBlamed, site);
    EXPECT_EQ(Record(&blockA)->nSize, 48u);
    // The wrapper's frame and the client's were judged, one lookup each, and
    // the verdicts are kept: the same call site asks nothing again.
    EXPECT_EQ(LineLookups() - before, 2);
    // The same site as before although the test calls from another line: the blamed return address
    // lies inside RegisterFromClient, which is never inlined and so holds a single call to the
    // wrapper.
    EXPECT_EQ(RegisterFromClient(16, &blockB), site);
    EXPECT_EQ(LineLookups() - before, 2);
    EXPECT_EQ(Record(&blockB)->nBlamed, site);
}

TEST_F(Tracker, RegisteringAgainReplacesTheRecordInPlace) {
    RegisterFromClient(10, &blockA);
    // The second size differs from the first, so the record must have been overwritten; the count
    // of 1 shows that no second node was added for the same key.
    uint32_t second = RegisterFromClient(0, &blockA);
    EXPECT_EQ(RegistrySize(), 1u);
    EXPECT_EQ(Record(&blockA)->nSize, 0u) << "size 0 is recorded as 0";
    EXPECT_EQ(Record(&blockA)->nBlamed, second);
}

// Null is stored under key 0 like any block, but a release of null returns without looking it up.
// Two registrations less the one effective release leave 1, and that record stays until TearDown.
TEST_F(Tracker, NullBlockIsRecordedAndKeepsTheRegistryFromDraining) {
    RegisterFromClient(8, nullptr);
    RegisterFromClient(8, &blockA);
    ReleaseBlock(state, &blockA);
    ReleaseBlock(state, nullptr);  // does nothing
    EXPECT_EQ(RegistrySize(), 1u);
    EXPECT_NE(Record(nullptr), nullptr);
}

TEST_F(Tracker, ReleasesOfUnknownBlocksOrBeforeAnyRegistrationChangeNothing) {
    ReleaseBlock(state, &blockA);
    EXPECT_EQ(state.pRegistry, nullptr) << "no map is created";
    EXPECT_EQ(state.trackerLock.nSetUpState, 2u) << "but the lock is set up";
    RegisterFromClient(8, &blockA);
    ReleaseBlock(state, &blockB);
    EXPECT_EQ(RegistrySize(), 1u);
    EXPECT_NE(Record(&blockA), nullptr);
}

TEST_F(Tracker, LastReleaseTearsDownAndTheNextRegistrationStartsAfresh) {
    RegisterFromClient(8, &blockA);
    RegisterFromClient(8, &blockB);
    // One-byte steps give 20 distinct keys from one variable. With A and B that makes 22 blocks,
    // more than the 13 buckets expected of a fresh map below.
    for (int i = 0; i < 20; ++i) RegisterFromClient(4, reinterpret_cast<char*>(&blockC) + i);
    ReleaseBlock(state, &blockA);
    ReleaseBlock(state, &blockB);
    for (int i = 0; i < 20; ++i) ReleaseBlock(state, reinterpret_cast<char*>(&blockC) + i);
    EXPECT_EQ(state.pRegistry, nullptr);
    EXPECT_EQ(state.pCache, nullptr);
    // The verdict cache went with the registry, so the call site that was already known costs its
    // two lookups again.
    const int before = LineLookups();
    RegisterFromClient(8, &blockA);
    ASSERT_NE(state.pRegistry, nullptr);
    EXPECT_EQ(state.pRegistry->BucketCount(), 13u);
    EXPECT_EQ(state.pCache->BucketCount(), 13u);
    EXPECT_EQ(LineLookups() - before, 2) << "verdicts are asked for again";
}

TEST_F(Tracker, UnreadableFirstRecordBlamesZero) {
    // No record can be read at this address, so the walk yields no return address at all. The
    // block is still registered, with 0 as its blame.
    RegisterBlock(state, reinterpret_cast<const FrameRecord*>(0x10), 8, &blockA);
    EXPECT_EQ(Record(&blockA)->nBlamed, 0u);
}

TEST_F(Tracker, WithoutAClientFrameTheOutermostReadableRecordIsBlamed) {
    // A chain built by hand, each record holding the next outer record and a return address. Both
    // addresses lie in wrappers and the link after them is unreadable, so the walk ends without a
    // client and falls back on the last address it read.
    FrameRecord chain[2];
    chain[0] = {&chain[1], wrappers::AddressInInnerWrapper()};
    chain[1] = {reinterpret_cast<const FrameRecord*>(0x10), wrappers::AddressInOuterWrapper()};
    RegisterBlock(state, &chain[0], 8, &blockA);
    EXPECT_EQ(Record(&blockA)->nBlamed, wrappers::AddressInOuterWrapper());
}

TEST_F(Tracker, ChainsThatLoopOrRunDownwardsEnd) {
    // An address that resolves to "?" counts as client code. It is the bait in the pair below: a
    // walk that followed the downward link would blame it.
    const uint32_t clientAddress = Addr(reinterpret_cast<void*>(&blockA));  // data: resolves to "?"
    FrameRecord looping = {nullptr, wrappers::AddressInOuterWrapper()};
    // A record that is its own outer one. The walk must require each link to lead upwards, or this
    // call would never return.
    looping.pOuter = &looping;
    RegisterBlock(state, &looping, 8, &blockA);
    EXPECT_EQ(Record(&blockA)->nBlamed, wrappers::AddressInOuterWrapper());

    FrameRecord pair[2];  // pair[1] lies above pair[0] and points down to it
    pair[0] = {&pair[1], clientAddress};
    pair[1] = {&pair[0], wrappers::AddressInInnerWrapper()};
    // Starts at the upper record, whose link leads down to pair[0]. Blame on the inner wrapper
    // shows that the walk stopped there and never reached clientAddress.
    RegisterBlock(state, &pair[1], 8, &blockB);
    EXPECT_EQ(Record(&blockB)->nBlamed, wrappers::AddressInInnerWrapper());

    // blockC has two unrelated parts here: as the outer link it is an address in static data,
    // outside the stack, and below it is the block being registered.
    FrameRecord offStack = {reinterpret_cast<const FrameRecord*>(&blockC),
                            wrappers::AddressInInnerWrapper()};
    RegisterBlock(state, &offStack, 8, &blockC);
    EXPECT_EQ(Record(&blockC)->nBlamed, wrappers::AddressInInnerWrapper())
        << "records outside the stack are not read";
}

TEST_F(Tracker, CallsWhileTheRegistryIsClaimedAreDropped) {
    RegisterFromClient(8, &blockA);
    ASSERT_TRUE(ClaimRegistry(state));
    // The claim comes back with the lock held. Without this call the other thread would wait for
    // the lock and join() would never return; with it, that thread gets in, meets the busy flag
    // and drops its calls.
    LeaveTracker(state.trackerLock);  // a reader may read without the lock
    std::thread other([this] {
        RegisterFromClient(8, &blockB);
        ReleaseBlock(state, &blockA);
    });
    other.join();
    RegisterFromClient(8, &blockC);  // nested on the claiming thread
    EXPECT_FALSE(ClaimRegistry(state)) << "one claim at a time";
    EndClaim(state);
    // The registrations of B and C and the release of A were all dropped, so A alone is left.
    EXPECT_EQ(RegistrySize(), 1u);
    EXPECT_NE(Record(&blockA), nullptr);
    RegisterFromClient(8, &blockB);
    EXPECT_EQ(RegistrySize(), 2u) << "after the claim, calls count again";
}

TEST_F(Tracker, RefusedMemoryDropsTheRegistrationAndKeepsTheMapsConsistent) {
    refuseAllocation = true;
    RegisterFromClient(8, &blockA);  // the maps cannot be made
    refuseAllocation = false;
    // Both pointers must be null: a registry without its cache, or the reverse, would break the
    // rule that the two exist together.
    EXPECT_EQ(state.pRegistry, nullptr);
    EXPECT_EQ(state.pCache, nullptr);

    RegisterFromClient(8, &blockA);
    // The maps exist now and the call site's verdicts are already cached from blockA, so the
    // refusal falls on the new record's node.
    refuseAllocation = true;
    RegisterFromClient(8, &blockB);  // no node for the record
    refuseAllocation = false;
    EXPECT_EQ(RegistrySize(), 1u);
    EXPECT_EQ(Record(&blockB), nullptr);
    // Had the failed insertion been counted, the size would stay at 1 after this release and the
    // teardown would not happen.
    ReleaseBlock(state, &blockA);
    EXPECT_EQ(state.pRegistry, nullptr) << "the registry still drains";
}

TEST_F(Tracker, LockIsSetUpOnceWhenFirstCallsMeet) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // Lives on this stack, which is enough since every thread is joined before the test returns.
    int blocks[kThreads];
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, &blocks, t] { RegisterFromClient(8, &blocks[t]); });
    for (auto& t : threads) t.join();
    // Registrations that met the busy flag were dropped; the others count.
    EXPECT_GE(RegistrySize(), 1u);
    // From 1 to 8: at least one call finds the flag clear, and how many others do depends on
    // timing.
    EXPECT_LE(RegistrySize(), static_cast<uint32_t>(kThreads));
    EXPECT_FALSE(state.trackerLock.bBusy);
}

TEST_F(Tracker, OneCallSiteReachedFromTwoThreadsIsOneReportLine) {
    std::thread first([this] { RegisterFromClient(100, &blockA); });
    // Joined before the second thread starts, so neither registration can meet the other's busy
    // flag and be dropped.
    first.join();
    std::thread second([this] { RegisterFromClient(200, &blockB); });
    second.join();
    ASSERT_EQ(RegistrySize(), 2u);
    EXPECT_EQ(Record(&blockA)->nBlamed, Record(&blockB)->nBlamed);
    korvane::test::DebugCapture capture;
    ReportAllocations(state, true);
    auto lines = capture.Messages();
    // The heading, one row for the shared call site, and three lines of totals. Two sites would
    // make it six.
    ASSERT_EQ(lines.size(), 5u);
    // Largest block 200, 2 blocks, 100 + 200 = 300 bytes in total, and 0 bytes in the rows before
    // this one.
    EXPECT_NE(lines[1].find("\t200\t2\t300\t0\n"), std::string::npos) << lines[1];
}

TEST_F(Tracker, ReportWithoutTemporaryStorageReleasesItsClaim) {
    RegisterFromClient(8, &blockA);
    refuseAllocation = true;
    korvane::test::DebugCapture capture;
    ReportAllocations(state, true);
    refuseAllocation = false;
    // Not even the heading is sent: the storage is obtained before the first line goes out.
    EXPECT_TRUE(capture.Messages().empty());
    // A claim left behind would make every later registration drop, as the one below shows.
    EXPECT_FALSE(state.trackerLock.bBusy);
    RegisterFromClient(8, &blockB);
    EXPECT_EQ(RegistrySize(), 2u) << "registrations count again";
}

TEST(BlameFragments, PathsAreJudgedByTheFourFragmentsInAnyCase) {
    // The backslashes belong to the fragments. "korvanetools", forward slashes and a path ending
    // in "vantle" without its backslash therefore do not match, while ":\program" has no closing
    // one and so also takes in "programming". An empty or unresolved path matches nothing and
    // counts as client code.
    const std::pair<const char*, bool> cases[] = {
        {"Z:\\work\\game\\main.cpp", true},
        {"D:\\Program Files\\Tools\\include\\list", false},
        {"e:\\programming\\game\\main", false},
        {"F:\\PROGRAMS\\x", false},
        {"C:\\src\\KORVANE\\pool.cpp", false},
        {"C:\\src\\korvane\\pool.cpp", false},
        {"C:\\src\\korvanetools\\x.cpp", true},
        {"C:/src/korvane/pool.cpp", true},
        {"C:\\libs\\Brasket\\a.cpp", false},
        {"C:\\libs\\vantle\\b.cpp", false},
        {"C:\\libs\\vantle", true},
        {"x\\vantle\\", false},
        {"?\\game\\main.cpp", true},
        {"", true},
    };
    for (auto [path, client] : cases) EXPECT_EQ(IsClientPath(path), client) << path;
}

// ASCII letters fold as CharLowerA folds them; a byte from 0x80 up matches
// only itself (the fragments are ASCII, and a path may be UTF-8). The
// verdicts are still those of a CharLowerA comparison: no byte from 0x80 up
// lowers to ASCII in this code page, so none could ever match a fragment.
TEST(BlameFragments, AsciiFoldsAsCharLowerADoesOtherBytesStayThemselves) {
    // Starts at 1, since a zero byte would end the one-character strings built below.
    for (int byte = 1; byte < 256; ++byte) {
        // CharLowerA takes a pointer whose upper half is zero as a single character to convert,
        // and returns the result the same way.
        const auto lowered = static_cast<unsigned char>(reinterpret_cast<uintptr_t>(
            CharLowerA(reinterpret_cast<LPSTR>(static_cast<uintptr_t>(byte)))));
        const char path[] = {static_cast<char>(byte), '\0'};
        const char folded[] = {static_cast<char>(lowered), '\0'};
        if (byte < 0x80) {
            // The path is folded while the fragment is given in lower case already: for byte 0x41
            // the path "A" must match the fragment "a" at position 0.
            EXPECT_EQ(FindFragment(path, folded), 0) << "byte " << byte;
            continue;
        }
        // Checks the assumption that lets the search leave high bytes alone. It depends on the
        // code page the test runs under.
        EXPECT_GE(lowered, 0x80) << "byte " << byte
                                 << " lowers to ASCII: a fragment's verdict would change";
        EXPECT_EQ(FindFragment(path, path), 0) << "byte " << byte;
        // In code page 1252, for example, 0xC9 lowers to 0xE9, yet a path holding 0xC9 must not
        // match a fragment holding 0xE9.
        if (lowered != byte)
            EXPECT_EQ(FindFragment(path, folded), -1) << "byte " << byte << " is compared as it is";
    }
    // High bytes ahead of the fragment must not stop the search. This path and the next differ
    // only in the folder after the user name, so that folder alone decides the verdict.
    EXPECT_FALSE(IsClientPath("C:\\Users\\J\xC9R\xD4ME\\KORVANE\\x.cpp"));
    EXPECT_TRUE(IsClientPath("C:\\Users\\J\xC9R\xD4ME\\game\\x.cpp"));
    EXPECT_FALSE(IsClientPath("C:\\Users\\\xD0\x98\xD0\xB3\\KorVane\\x.cpp"))
        << "a UTF-8 folder name";
}

TEST(BlameFragments, SearchGivesTheFirstPositionOrMinusOne) {
    // Positions count from 0: "a" is 0, "b" is 1, and the fragment's first backslash is 2.
    EXPECT_EQ(FindFragment("ab\\KoRvAnE\\x", "\\korvane\\"), 2);
    EXPECT_EQ(FindFragment("\\vantle\\", "\\vantle\\"), 0);
    // The path has 9 characters and the fragment 8, so 1 is the last position where it can still
    // fit.
    EXPECT_EQ(FindFragment("x\\vantle\\", "\\vantle\\"), 1)
        << "a fragment ending at the path's end";
    // All six characters agree before the path runs out, so the comparison must stop at the path's
    // end and report no match.
    EXPECT_EQ(FindFragment("\\vantl", "\\vantle\\"), -1) << "a path shorter than the fragment";
    EXPECT_EQ(FindFragment("", ":\\program"), -1);
}
