// tracker_bench.cpp - the allocation tracker's costs: a registration and a
// release with a warm verdict cache at 10^3 and 10^6 live blocks, the first
// registration from a new call site, a pair that empties the registry, the
// report per call site with its output's cost shown apart, and the memory
// the tracker commits per registered block.
//
// Registered addresses are made up: the tracker records them and never
// touches the memory behind them.
#include "tracker_bench.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "Korvane.h"
#include "call_sites.h"
#include "measure.h"

namespace korvane::bench {

namespace {

void* FakeBlock(uint32_t i) { return reinterpret_cast<void*>(0x10000000u + i * 16u); }

// Every registration of the warm-cache rows comes through this one wrapper
// from one call instruction, so after the first its verdict is cached.
__attribute__((noinline)) void Register(void* block) { DebugRegister(24, block); }

__attribute__((noinline)) void RegisterRange(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) Register(FakeBlock(i));
}

void FreeRange(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) DebugFree(FakeBlock(i));
}

// ---- The report's output, counted and swallowed ------------------------------
// Without a debugger each message would cost Wine's OutputDebugStringA path
// (tens of microseconds); a vectored handler takes every message at once, so
// the report's own work is measured with an output of known, small cost.

constexpr DWORD kDebugPrint = 0x40010006;  // DBG_PRINTEXCEPTION_C
volatile LONG outputMessages = 0;

LONG CALLBACK SwallowDebugOutput(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode != kDebugPrint) return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&outputMessages);
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct OutputSwallowed {
    void* handler = AddVectoredExceptionHandler(1, SwallowDebugOutput);
    ~OutputSwallowed() { RemoveVectoredExceptionHandler(handler); }
};

// Seconds for one run of `body`, and its messages.
template <class Body>
double TimeOnce(Body body, LONG* messages) {
    outputMessages = 0;
    const double start = Now();
    body();
    const double t = Now() - start;
    *messages = outputMessages;
    return t;
}

// The best of `runs` of them.
template <class Body>
double BestSeconds(int runs, Body body, LONG* messages) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const double t = TimeOnce(body, messages);
        if (t < best) best = t;
    }
    return best;
}

double SecondsPerMessage() {
    LONG messages = 0;
    const double t = BestSeconds(
        5,
        [] {
            for (int i = 0; i < 2000; ++i)
                OutputDebugStringA("Z:\\work\\game\\src\\world.cpp\t120\t64\t12\t768\t1024\n");
        },
        &messages);
    return t / messages;
}

// ---- Rows ---------------------------------------------------------------------

void PrintRow(const char* what, double value, const char* unit, const char* growth) {
    printf("  %-52s %10.2f %-3s  %s\n", what, value, unit, growth);
}

void WarmCacheRows(uint32_t live, const char* label) {
    constexpr uint32_t kExtra = 1000;
    constexpr int kRounds = 20;
    RegisterRange(0, live);
    double bestRegister = 1e30, bestFree = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        double start = Now();
        RegisterRange(live, kExtra);
        const double registered = Now() - start;
        start = Now();
        FreeRange(live, kExtra);
        const double freed = Now() - start;
        if (registered < bestRegister) bestRegister = registered;
        if (freed < bestFree) bestFree = freed;
    }
    char what[96];
    snprintf(what, sizeof what, "DebugRegister, warm cache, %s live", label);
    PrintRow(what, bestRegister * 1e9 / kExtra, "ns", "constant: one walk step, one map insert");
    snprintf(what, sizeof what, "DebugFree, %s live", label);
    PrintRow(what, bestFree * 1e9 / kExtra, "ns", "constant: one map find and erase");
    FreeRange(0, live);
}

void EmptyingPairRow() {
    void* block = FakeBlock(0);
    const Timing t = Measure(
        [block](uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                Register(block);
                DebugFree(block);  // the last one: both maps are destroyed
            }
        },
        1);
    PrintRow("DebugRegister + DebugFree, registry emptied each time", t.nsPerPair, "ns",
             "constant: both maps, the verdict cache with them, are\n"
             "                                                                    made and "
             "destroyed, so one symbol lookup a pair");
}

void MemoryPerBlockRow() {
    constexpr uint32_t kBlocks = 1000000;
    const uint64_t before = CommittedPrivateBytes();
    RegisterRange(0, kBlocks);
    const uint64_t after = CommittedPrivateBytes();
    FreeRange(0, kBlocks);
    PrintRow("committed bytes per registered block, 10^6 live",
             static_cast<double>(after - before) / kBlocks, "B",
             "constant: a node each, bucket arrays that grow with the count");
}

// One block at each of the first `sites` call sites; the first time through
// each site is a new one.
void RegisterAtSites(int sites) {
    for (int s = 0; s < sites; ++s) RegisterAtSite(s, 64, FakeBlock(static_cast<uint32_t>(s)));
}

void FreeAtSites(int sites) { FreeRange(0, static_cast<uint32_t>(sites)); }

void NewSiteRow() {
    const double start = Now();
    RegisterAtSites(kCallSites);
    const double t = Now() - start;
    PrintRow("first DebugRegister from a new call site", t * 1e6 / kCallSites, "us",
             "constant: one symbol lookup, then cached");
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The report with `sites` call sites, the pool report that ends it and the
// output taken out: what is left is the table's own work. The pool report
// alone and the whole report are timed in turns, and the table's work is
// the median of the paired differences, so that a drift of the machine
// between the two does not count; with few sites the pool report is most
// of the time.
void ReportRow(int sites, double perMessage, int pairs) {
    OutputSwallowed swallowed;
    LONG poolMessages = 0, reportMessages = 0;
    std::vector<double> pool, report, table;
    for (int i = 0; i < pairs; ++i) {
        pool.push_back(TimeOnce([] { DumpMemoryBlockUtilization(); }, &poolMessages));
        report.push_back(TimeOnce([] { DumpMemoryStats(); }, &reportMessages));
        table.push_back(report.back() - pool.back() - (reportMessages - poolMessages) * perMessage);
    }
    const double output = reportMessages * perMessage;
    const double tableWork = Median(table);
    char what[96];
    snprintf(what, sizeof what, "DumpMemoryStats, %d call sites, in all (median)", sites);
    PrintRow(what, Median(report) * 1e3, "ms", "");
    snprintf(what, sizeof what, "  of which output, %ld messages",
             static_cast<long>(reportMessages));
    PrintRow(what, output * 1e3, "ms", "");
    PrintRow("  of which the pool report's own work",
             (Median(pool) - poolMessages * perMessage) * 1e3, "ms", "");
    PrintRow("  the table's own work, in all", tableWork * 1e3, "ms", "");
    PrintRow("  the table's own work per call site", tableWork * 1e6 / sites, "us",
             "linear: a lookup and a line each, plus the sort");
}

}  // namespace

void RunTrackerBench() {
    double perMessage;
    {
        OutputSwallowed swallowed;
        perMessage = SecondsPerMessage();
    }
    printf(
        "\nAllocation tracker (owner thread; debugger output taken by a vectored handler\n"
        "at %.2f us a message, counted apart below)\n",
        perMessage * 1e6);
    WarmCacheRows(1000, "10^3");
    // The reports first, while the pool is small and its own report cheap
    // beside the table; then the million blocks.
    NewSiteRow();
    ReportRow(kCallSites, perMessage, 11);
    FreeAtSites(kCallSites);
    RegisterAtSites(10);
    ReportRow(10, perMessage, 61);
    FreeAtSites(10);
    MemoryPerBlockRow();  // before the other fill: that one reuses its pool blocks
    WarmCacheRows(1000000, "10^6");
    EmptyingPairRow();
    fflush(stdout);
}

}  // namespace korvane::bench
