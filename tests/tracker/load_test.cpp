// Tracker under load, on a tracker of the test's own. Eight threads register,
// re-register and release blocks of their own, each through a client call
// site of its own, while a ninth thread runs the allocation report over and
// over. Purpose: no crash, no deadlock, every report self-consistent, and at
// the end the registry holds exactly the live blocks of every thread, each
// with its latest size and its thread's call site, and nothing is lost.
//
// Accounting for drops: a call that meets the busy flag (set by another
// thread's call or by the report's claim) is dropped without a trace. So
// each thread checks the effect of every call of its own through a view of
// the registry taken under the tracker's lock while the busy flag is clear
// (then no party owns the maps), and repeats the call until the effect is
// there. Only a thread's own calls can change the records of its own blocks
// (a teardown needs an empty registry, and the report changes nothing), so
// each thread's model stays exact and the final registry is their union.
//
// Run length at KORVANE_TEST_SCALE=1: 8 threads x 5,000 verified calls
// (40,000 in all, plus the repeats of dropped ones) against a report running
// without pause; about 1 s under Wine. A watchdog ends the process after
// 60 s x scale, so a deadlock fails fast.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/site_wrapper.h"
#include "refusing_new.h"
#include "report_check.h"
#include "support/debug_capture.h"
#include "support/test_scale.h"
#include "tracker/allocation_report.h"
#include "tracker/registry.h"
#include "tracker_view.h"
#include "support/watchdog.h"

using namespace korvane::tracker;
using tracker_view::Addr;

namespace {

constexpr int kThreads = 8;
constexpr int kBlocksPerThread = 64;
constexpr uint32_t kCallsPerThread = 5000;
constexpr uint32_t kLargestSize = 5000;

char arena[kThreads][kBlocksPerThread];  // the blocks' addresses; never touched
TrackerState loadState{};
volatile int siteTag;

struct Site {
    uint32_t address;
    int line;
};

// One client call site per thread: each instance is code of its own, so the
// threads are blamed on eight addresses, all on one source line.
template <int T>
__attribute__((noinline)) Site RegisterAtSite(uint32_t size, void* block) {
    Site site; siteTag = T; wrappers::RegisterAndName(loadState, size, block, &site.address); site.line = __LINE__;
    return site;
}

using SiteFunction = Site (*)(uint32_t, void*);
const SiteFunction kSites[kThreads] = {RegisterAtSite<0>, RegisterAtSite<1>, RegisterAtSite<2>, RegisterAtSite<3>,
                                       RegisterAtSite<4>, RegisterAtSite<5>, RegisterAtSite<6>, RegisterAtSite<7>};

enum class Seen { Busy, Absent, Present };

// The test-only view: one block's record, read under the lock, or Busy when
// another party owns the maps just now.
Seen Look(const void* block, AllocRecord* record) {
    EnterTracker(loadState.trackerLock);
    Seen seen = Seen::Busy;
    if (!loadState.trackerLock.bBusy) {
        auto* node = loadState.pRegistry ? loadState.pRegistry->Find(Addr(block)) : nullptr;
        seen = node ? Seen::Present : Seen::Absent;
        if (node) *record = node->value;
    }
    LeaveTracker(loadState.trackerLock);
    return seen;
}

Seen LookWhenSettled(const void* block, AllocRecord* record) {
    for (;;) {
        Seen seen = Look(block, record);
        if (seen != Seen::Busy) return seen;
        SwitchToThread();
    }
}

struct Worker {
    int index = 0;
    bool live[kBlocksPerThread] = {};
    uint32_t size[kBlocksPerThread] = {};
    uint32_t site = 0;
    uint64_t calls = 0, dropped = 0;
    std::string error;

    void Run(uint32_t verifiedCalls) {
        std::mt19937 random(7919u * (index + 1));
        for (uint32_t n = 0; n < verifiedCalls && error.empty(); ++n) {
            const int slot = static_cast<int>(random() % kBlocksPerThread);
            void* block = &arena[index][slot];
            AllocRecord record{};
            if (live[slot] && random() % 2 == 0) {
                for (;;) {
                    ReleaseBlock(loadState, block);
                    ++calls;
                    if (LookWhenSettled(block, &record) == Seen::Absent) break;
                    ++dropped;
                }
                live[slot] = false;
                continue;
            }
            const uint32_t wanted = random() % kLargestSize;  // new, or replacing a live record
            for (;;) {
                const Site s = kSites[index](wanted, block);
                ++calls;
                if (site == 0) site = s.address;
                if (s.address != site) error = "the call site moved";
                if (LookWhenSettled(block, &record) == Seen::Present && record.nSize == wanted) break;
                ++dropped;
            }
            if (record.nBlamed != site) error = "blamed on " + std::to_string(record.nBlamed);
            live[slot] = true;
            size[slot] = wanted;
        }
    }
};

}  // namespace

TEST(TrackerUnderLoad, EightThreadsAndARunningReportKeepEveryBlockExact) {
    const uint32_t verifiedCalls = kCallsPerThread * korvane::test::Scale();
    const int64_t outstandingBefore = refusing_new::Outstanding();
    {
        korvane::test::Watchdog watchdog(std::chrono::seconds(60 * korvane::test::Scale()),
                                         "TrackerUnderLoad.EightThreadsAndARunningReportKeepEveryBlockExact");
        // Opens the symbol engine on this thread before any other can, and
        // learns the call sites' line; then the tracker is idle again.
        const int siteLine = RegisterAtSite<0>(1, &arena[0][0]).line;
        ReleaseBlock(loadState, &arena[0][0]);
        ASSERT_EQ(loadState.pRegistry, nullptr);

        const report_check::Limits limits = {report_check::DosPath(__FILE__), siteLine, kThreads, kBlocksPerThread,
                                             static_cast<int>(kLargestSize)};
        std::vector<Worker> workers(kThreads);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> reports{0};
        uint64_t refusedClaims = 0;
        std::string reportError;
        std::thread reporter([&] {
            while (!stop && reportError.empty()) {
                korvane::test::DebugCapture capture;
                ReportAllocations(loadState, true);
                const std::vector<std::string> lines = capture.Messages();
                reportError = report_check::CheckTable(lines, limits);
                if (lines.empty())
                    ++refusedClaims;
                else
                    ++reports;
                SwitchToThread();
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            workers[t].index = t;
            // Not done before a report has run beside the calls: a claim
            // that were always refused hangs here, and the watchdog fails it.
            threads.emplace_back([&worker = workers[t], verifiedCalls, &reports] {
                worker.Run(verifiedCalls);
                while (reports.load() == 0) SwitchToThread();
            });
        }
        for (auto& t : threads) t.join();
        stop = true;
        reporter.join();

        uint64_t calls = 0, dropped = 0;
        for (const Worker& w : workers) {
            EXPECT_EQ(w.error, "") << "thread " << w.index;
            calls += w.calls;
            dropped += w.dropped;
        }
        EXPECT_EQ(reportError, "");
        EXPECT_GT(reports.load(), 0u) << "no report ran beside the calls";
        printf("%llu calls, %llu of them dropped and repeated; %llu reports, %llu claims refused\n",
               static_cast<unsigned long long>(calls), static_cast<unsigned long long>(dropped),
               static_cast<unsigned long long>(reports.load()), static_cast<unsigned long long>(refusedClaims));

        // The registry is the union of the threads' models.
        ASSERT_TRUE(tracker_view::IsAtRest(loadState));
        tracker_view::Registry expected;
        std::vector<std::vector<int>> expectedFigures;  // total, blocks, max block per site
        for (const Worker& w : workers) {
            int total = 0, blocks = 0, maxBlock = 0;
            for (int b = 0; b < kBlocksPerThread; ++b) {
                if (!w.live[b]) continue;
                expected[Addr(&arena[w.index][b])] = {w.site, w.size[b]};
                total += w.size[b];
                maxBlock = std::max<int>(maxBlock, w.size[b]);
                ++blocks;
            }
            if (blocks) expectedFigures.push_back({total, blocks, maxBlock});
        }
        EXPECT_EQ(tracker_view::Snapshot(loadState), expected);

        // A last report at rest names exactly those sites and figures.
        korvane::test::DebugCapture capture;
        ReportAllocations(loadState, true);
        const std::vector<std::string> lines = capture.Messages();
        EXPECT_EQ(report_check::CheckTable(lines, limits), "");
        std::sort(expectedFigures.begin(), expectedFigures.end());
        EXPECT_EQ(report_check::Figures(lines), expectedFigures);

        // Releasing every live block drains the registry and tears it down.
        for (const auto& entry : expected) ReleaseBlock(loadState, reinterpret_cast<void*>(entry.first));
        EXPECT_EQ(loadState.pRegistry, nullptr);
        EXPECT_EQ(loadState.pCache, nullptr);
        EXPECT_TRUE(tracker_view::IsAtRest(loadState));
    }
    EXPECT_EQ(refusing_new::Outstanding(), outstandingBefore) << "the maps' memory all came back";
}
