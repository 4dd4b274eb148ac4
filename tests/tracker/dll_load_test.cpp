// Tracker under load through Korvane.dll. Eight threads call the exported
// DebugRegister (through a library-side wrapper, from a client call site of
// their own) and DebugFree on blocks of their own, while the pool's owner
// thread runs DumpMemoryStats without pause and, between reports, registers
// and releases blocks of its own: the maps then hold pool blocks that the
// other threads free (through the deferred list, under the tracker's lock)
// when a map grows or is torn down. Purpose: no crash, no deadlock, every
// report self-consistent, and the process-wide registry intact afterwards.
//
// Accounting for drops: the DLL's registry offers no view, so drops are
// settled after the run. With no report running and one thread calling,
// nothing is dropped; one pass then registers every block that should be
// live again, from its own thread's call site (registering an address again
// replaces its record), and releases every other block (a release without a
// record changes nothing). After it the registry must hold exactly the live
// blocks: the report's figures per call site must match the threads'
// models, and releasing the live blocks must drain the registry. A record
// lost, duplicated or unreachable in the maps shows in one or the other.
//
// Run length at KORVANE_TEST_SCALE=1: 8 threads x 20,000 calls (160,000 in
// all) against a report running without pause; about 1 s under Wine. A
// watchdog ends the process after 60 s x scale.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Korvane.h"
#include "report_check.h"
#include "support/debug_capture.h"
#include "support/test_scale.h"
#include "support/watchdog.h"

namespace wrappers {
void RegisterThroughDll(unsigned int size, void* block);
}

namespace {

constexpr int kThreads = 8;
constexpr int kBlocksPerThread = 64;
constexpr uint32_t kCallsPerThread = 20000;
constexpr int kLargestSize = 5000;

constexpr int kOwner = kThreads;     // the models' index of the owner thread
constexpr int kCallsPerReport = 32;  // the owner's calls between two reports

char arena[kThreads + 1][kBlocksPerThread];
volatile int siteTag;

// One client call site per thread (the owner's included), all on one line.
template <int T>
__attribute__((noinline)) void RegisterAtSite(unsigned int size, void* block) {
    siteTag = T;
    wrappers::RegisterThroughDll(size, block);
    __asm__ volatile("" ::: "memory");  // keeps the call above from becoming a jump
}

using SiteFunction = void (*)(unsigned int, void*);
const SiteFunction kSites[kThreads + 1] = {RegisterAtSite<0>, RegisterAtSite<1>, RegisterAtSite<2>,
                                           RegisterAtSite<3>, RegisterAtSite<4>, RegisterAtSite<5>,
                                           RegisterAtSite<6>, RegisterAtSite<7>, RegisterAtSite<8>};

struct Model {
    bool live[kBlocksPerThread] = {};
    unsigned int size[kBlocksPerThread] = {};

    // One random call on one of thread t's blocks; the model assumes it
    // took effect.
    void Step(int t, std::mt19937& random) {
        const int slot = static_cast<int>(random() % kBlocksPerThread);
        if (live[slot] && random() % 2 == 0) {
            DebugFree(&arena[t][slot]);
            live[slot] = false;
        } else {
            size[slot] = random() % kLargestSize;
            live[slot] = true;
            kSites[t](size[slot], &arena[t][slot]);
        }
    }
};

// Everything before the pool report, which closes every run.
std::vector<std::string> Table() {
    korvane::test::DebugCapture capture;
    DumpMemoryStats();
    std::vector<std::string> lines = capture.Messages();
    auto pool = std::find(lines.begin(), lines.end(), "memory blocks utilisation stats:\n");
    EXPECT_NE(pool, lines.end());
    return std::vector<std::string>(lines.begin(), pool);
}

}  // namespace

TEST(TrackerUnderLoadThroughDll, EightThreadsAndARunningReportLeaveTheRegistryIntact) {
    const uint32_t calls = kCallsPerThread * korvane::test::Scale();
    korvane::test::Watchdog watchdog(
        std::chrono::seconds(60 * korvane::test::Scale()),
        "TrackerUnderLoadThroughDll.EightThreadsAndARunningReportLeaveTheRegistryIntact");
    // The first registration opens the symbol engine on this thread; its
    // report names the call sites' line.
    RegisterAtSite<0>(1, &arena[0][0]);
    const std::vector<std::string> first = Table();
    ASSERT_EQ(first.size(), 5u);
    report_check::TableLine calibration;
    ASSERT_TRUE(report_check::ParseLine(first[1], calibration)) << first[1];
    DebugFree(&arena[0][0]);
    ASSERT_EQ(Table(), std::vector<std::string>{});
    const report_check::Limits limits = {report_check::DosPath(__FILE__), calibration.line,
                                         kThreads + 1, kBlocksPerThread, kLargestSize};

    std::vector<Model> models(kThreads + 1);
    std::atomic<int> running{kThreads};
    std::atomic<uint64_t> reportsRan{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, calls, &models, &running, &reportsRan] {
            std::mt19937 random(104729u * (t + 1));
            for (uint32_t n = 0; n < calls; ++n) models[t].Step(t, random);
            // Not done before a report has run beside the calls: a claim
            // that were always refused hangs here, and the watchdog fails it.
            while (reportsRan.load() == 0) SwitchToThread();
            --running;
        });
    }
    uint64_t reports = 0, refused = 0, ownerCalls = 0;
    std::string error;
    std::mt19937 random(15485863u);
    while (running > 0 && error.empty()) {
        const std::vector<std::string> table = Table();
        error = report_check::CheckTable(table, limits);
        ++(table.empty() ? refused : reports);
        reportsRan = reports;
        for (int n = 0; n < kCallsPerReport; ++n, ++ownerCalls) models[kOwner].Step(kOwner, random);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(error, "");
    EXPECT_GT(reports, 0u) << "no report ran beside the calls";
    printf("%u calls, %llu more on the owner thread; %llu reports, %llu claims refused\n",
           calls * kThreads, static_cast<unsigned long long>(ownerCalls),
           static_cast<unsigned long long>(reports), static_cast<unsigned long long>(refused));

    // Settle the drops, then the registry is the threads' models.
    std::vector<std::vector<int>> expected;
    for (int t = 0; t <= kOwner; ++t) {
        int total = 0, blocks = 0, maxBlock = 0;
        for (int b = 0; b < kBlocksPerThread; ++b) {
            if (!models[t].live[b]) {
                DebugFree(&arena[t][b]);
                continue;
            }
            kSites[t](models[t].size[b], &arena[t][b]);
            total += models[t].size[b];
            maxBlock = std::max<int>(maxBlock, models[t].size[b]);
            ++blocks;
        }
        if (blocks) expected.push_back({total, blocks, maxBlock});
    }
    std::sort(expected.begin(), expected.end());
    const std::vector<std::string> table = Table();
    EXPECT_EQ(report_check::CheckTable(table, limits), "");
    EXPECT_EQ(report_check::Figures(table), expected);

    for (int t = 0; t <= kOwner; ++t)
        for (int b = 0; b < kBlocksPerThread; ++b)
            if (models[t].live[b]) DebugFree(&arena[t][b]);
    EXPECT_EQ(Table(), std::vector<std::string>{}) << "the registry drained";
}
