// Refused memory in the tracker and the allocation report, swept over every
// allocation point. For each case a dry run counts the requests that the
// call makes; then for N = 1 to that count the call is repeated on a fresh
// tracker with the Nth request refused, alone and together with every later
// one. After each refusal the tracker must be at rest (busy flag clear, lock
// free, both maps or neither, no empty registry, every node findable), the
// other records untouched, the registration either dropped or exact, the
// report silent; once the fault clears the same call works, and after the
// last release every block the tracker took has come back.
//
// Run length: 5 cases, 2 modes, 48 fault points each mode; well under 1 s.
#include <gtest/gtest.h>

#include "client_file_guard.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/site_wrapper.h"
#include "refusing_new.h"
#include "support/debug_capture.h"
#include "tracker/allocation_report.h"
#include "tracker/registry.h"
#include "tracker/user_frame.h"
#include "tracker_view.h"

using namespace korvane::tracker;
using refusing_new::Refusal;
using tracker_view::Addr;
using tracker_view::Registry;

namespace {

int blocks[32];
int target;
// Data addresses: their source file is "?", so a walk passes them over.
char marks[32];

__attribute__((noinline)) uint32_t RegisterFromClient(TrackerState& state, uint32_t size,
                                                      void* block) {
    uint32_t site;
    wrappers::RegisterAndName(state, size, block, &site);
    return site;
}

// A hand-made chain of `length` records on this stack, each naming a data
// address, ending in an unreadable link: no frame is client code, so the
// walk reads them all and blames the last.
__attribute__((noinline)) uint32_t RegisterThroughChain(TrackerState& state, int firstMark,
                                                        int length, uint32_t size, void* block) {
    FrameRecord chain[16];
    for (int i = 0; i < length; ++i)
        chain[i] = {i + 1 < length ? &chain[i + 1] : reinterpret_cast<const FrameRecord*>(0x10),
                    Addr(&marks[firstMark + i])};
    RegisterBlock(state, &chain[0], size, block);
    return Addr(&marks[firstMark + length - 1]);
}

const char* ModeName(Refusal mode) { return mode == Refusal::Once ? "once" : "from then on"; }

struct RegistrationCase {
    const char* what;
    std::function<void(TrackerState&)> setUp;
    // Registers `target` and gives the record it must get (blamed, size).
    std::function<std::pair<uint32_t, uint32_t>(TrackerState&)> registerTarget;
};

const RegistrationCase kRegistrationCases[] = {
    // Cache object and buckets, registry object and buckets, one cache node
    // (the client frame ends the walk), one registry node.
    {"first registration, from idle", [](TrackerState&) {},
     [](TrackerState& s) { return std::make_pair(RegisterFromClient(s, 24, &target), 24u); }},
    // The registry node and the 29-bucket array.
    {"the fourteenth block grows the registry",
     [](TrackerState& s) {
         for (int i = 0; i < 13; ++i) RegisterFromClient(s, 8, &blocks[i]);
     },
     [](TrackerState& s) { return std::make_pair(RegisterFromClient(s, 32, &target), 32u); }},
    // Fifteen cache nodes, the cache's 29-bucket array at its fourteenth
    // entry, and the registry node.
    {"fifteen new frames grow the cache",
     [](TrackerState& s) { RegisterFromClient(s, 8, &blocks[0]); },
     [](TrackerState& s) {
         return std::make_pair(RegisterThroughChain(s, 0, 15, 40, &target), 40u);
     }},
};

struct Outcome {
    uint32_t points = 0, dropped = 0;
};

// Releases every block a case may have registered; a release of a block
// without a record changes nothing.
void ReleaseAll(TrackerState& state) {
    for (int& block : blocks) ReleaseBlock(state, &block);
    ReleaseBlock(state, &target);
}

// Runs one refusal of one case and checks what it leaves; false when N lay
// beyond the call's last request. The test's own containers live in an
// inner scope, so that the count of outstanding blocks sees only the
// tracker's.
bool RefuseRegistration(const RegistrationCase& c, Refusal mode, uint32_t n,
                        uint32_t dryRunRequests, Outcome& outcome) {
    const std::string where =
        std::string(c.what) + ", refused " + ModeName(mode) + " at request " + std::to_string(n);
    TrackerState state{};
    const int64_t outstanding = refusing_new::Outstanding();
    uint32_t refused;
    {
        c.setUp(state);
        const Registry before = tracker_view::Snapshot(state);

        refusing_new::Arm(n, mode);
        const auto wanted = c.registerTarget(state);
        const uint32_t requests = refusing_new::Requests();
        refused = refusing_new::Refused();
        refusing_new::Disarm();

        if (refused == 0) {
            EXPECT_EQ(requests, dryRunRequests)
                << c.what << ": past the last request, as in the dry run";
        } else {
            ++outcome.points;
            EXPECT_TRUE(tracker_view::IsAtRest(state)) << where;
            Registry after = tracker_view::Snapshot(state);
            auto found = after.find(Addr(&target));
            if (found == after.end()) {
                ++outcome.dropped;
            } else {
                EXPECT_EQ(found->second, wanted) << where << ": a kept registration is exact";
                after.erase(found);
            }
            EXPECT_EQ(after, before) << where << ": the other records";

            // Once the fault clears the same call works.
            const auto again = c.registerTarget(state);
            Registry expected = before;
            expected[Addr(&target)] = again;
            EXPECT_EQ(again, wanted) << where;
            EXPECT_EQ(tracker_view::Snapshot(state), expected)
                << where << ": after the fault cleared";
            EXPECT_TRUE(tracker_view::IsAtRest(state)) << where;
        }
    }
    // Releases take no memory; the last one tears both maps down.
    refusing_new::Arm(0);
    ReleaseAll(state);
    const uint32_t releaseRequests = refusing_new::Requests();
    refusing_new::Disarm();
    const int64_t left = refusing_new::Outstanding() - outstanding;
    EXPECT_EQ(releaseRequests, 0u) << where << ": a release allocated";
    EXPECT_EQ(state.pRegistry, nullptr) << where;
    EXPECT_EQ(state.pCache, nullptr) << where;
    EXPECT_EQ(left, 0) << where << ": blocks lost (or freed twice, when negative)";
    return refused != 0;
}

// The requests a registration makes when nothing is refused.
uint32_t DryRunRequests(const RegistrationCase& c) {
    TrackerState state{};
    c.setUp(state);
    refusing_new::Arm(0);
    c.registerTarget(state);
    const uint32_t requests = refusing_new::Requests();
    refusing_new::Disarm();
    ReleaseAll(state);
    return requests;
}

}  // namespace

TEST(RefusedMemory, EveryAllocationPointOfARegistrationDropsItCleanly) {
    ASSERT_TRUE(korvane::test::IsClientCode(reinterpret_cast<const void*>(&RegisterFromClient)));
    for (const RegistrationCase& c : kRegistrationCases) {
        for (Refusal mode : {Refusal::Once, Refusal::FromThenOn}) {
            const uint32_t points = DryRunRequests(c);
            ASSERT_GT(points, 0u) << c.what << ": the dry run asked for no memory";
            Outcome outcome;
            for (uint32_t n = 1; n <= points + 1 && !HasFatalFailure(); ++n)
                EXPECT_EQ(RefuseRegistration(c, mode, n, points, outcome), n <= points)
                    << c.what << ", " << ModeName(mode) << ": request " << n << " of " << points;
            EXPECT_EQ(outcome.points, points) << c.what << ", " << ModeName(mode);
            printf("%s, refused %s: %u points, %u dropped the registration\n", c.what,
                   ModeName(mode), outcome.points, outcome.dropped);
        }
    }
}

namespace {

struct ReportCase {
    const char* what;
    std::function<void(TrackerState&)> setUp;
};

const ReportCase kReportCases[] = {
    // The call-site map's buckets, its one node, the record array; one
    // record needs no sort.
    {"one call site", [](TrackerState& s) { RegisterFromClient(s, 5, &blocks[0]); }},
    // Buckets, fourteen nodes, the 29-bucket array at the fourteenth, the
    // record array and the sort's three arrays.
    {"fourteen call sites",
     [](TrackerState& s) {
         for (int i = 0; i < 20; ++i) RegisterThroughChain(s, i % 14, 1, 100 * (i + 1), &blocks[i]);
     }},
};

struct ReportRun {
    std::vector<std::string> lines;
    uint32_t requests = 0, refused = 0;
    int64_t kept = 0;  // blocks the report took and did not give back
};

// One report with the Nth request refused (0: none refused).
ReportRun Report(TrackerState& state, uint32_t n, Refusal mode) {
    ReportRun run;
    korvane::test::DebugCapture capture;
    const int64_t outstanding = refusing_new::Outstanding();
    refusing_new::Arm(n, mode);
    ReportAllocations(state, true);
    run.requests = refusing_new::Requests();
    run.refused = refusing_new::Refused();
    refusing_new::Disarm();
    run.kept = refusing_new::Outstanding() - outstanding;
    run.lines = capture.Messages();
    return run;
}

}  // namespace

TEST(RefusedMemory, EveryAllocationPointOfAReportLeavesOutTheTableAndEndsTheClaim) {
    for (const ReportCase& c : kReportCases) {
        TrackerState state{};
        c.setUp(state);
        const Registry records = tracker_view::Snapshot(state);
        const ReportRun reference = Report(state, 0, Refusal::Once);
        ASSERT_GT(reference.requests, 0u) << c.what << ": the dry run asked for no memory";
        ASSERT_GE(reference.lines.size(), 5u) << c.what;
        EXPECT_EQ(reference.kept, 0) << c.what;

        for (Refusal mode : {Refusal::Once, Refusal::FromThenOn}) {
            for (uint32_t n = 1; n <= reference.requests; ++n) {
                const std::string where = std::string(c.what) + ", refused " + ModeName(mode) +
                                          " at request " + std::to_string(n);
                const ReportRun run = Report(state, n, mode);
                EXPECT_GE(run.refused, 1u) << where;
                EXPECT_EQ(run.lines, std::vector<std::string>{})
                    << where << ": nothing of the table is printed";
                EXPECT_EQ(run.kept, 0) << where << ": temporary storage not given back";
                EXPECT_TRUE(tracker_view::IsAtRest(state)) << where << ": the claim ended";
                EXPECT_EQ(tracker_view::Snapshot(state), records) << where;
                EXPECT_EQ(Report(state, 0, Refusal::Once).lines, reference.lines)
                    << where << ": the next report";
            }
        }
        ReleaseAll(state);
        EXPECT_EQ(state.pRegistry, nullptr) << c.what;
    }
}
