// korvane-leak-bench - what the checked DLL's allocation records cost. Run
// beside the checked DLL (build/bin/checked); it runs itself again, three
// times with KORVANE_LEAKS=0 and three with =1, so that every figure is
// measured with records off and on in fresh processes (the best of three):
//   (a) a repeated 24-byte new/delete pair;
//   (a40) a repeated 40,000-byte pair: a heap block, its guard, registry
//       and quarantine (the default 16 MiB) with its fill and check;
//   (c) a random mix of 8 to 32,768 bytes with 2,048 live;
//   a new distinct stack: 1,000 call stacks, first allocation from each;
//   side memory per live block at 10^6 live 24-byte blocks, and apart
//       from it the growth of the blocks' own class: with records on a
//       request takes one byte more (its slack), so the records' side
//       memory is what records on commit less what records off commit for
//       10^6 live 25-byte requests (the same class);
//   the report at exit for 10^5 leaked blocks in 10^3 stacks: the time from
//   the end of a child's main to the end of its process, the median with
//   the blocks leaked less the median with them released, and the range of
//   each (the debugger output goes nowhere, as without a debugger).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "measure.h"

using namespace korvane::bench;

namespace {

constexpr int kLiveMix = 2048;
constexpr uint32_t kManyLive = 1000000;
constexpr int kLeaked = 100000;
constexpr int kStacks = 1000;

void* volatile sink;

double PairNs(uint32_t size) {
    return Measure([size](uint32_t n) {
               for (uint32_t i = 0; i < n; ++i) {
                   void* p = operator new(size);
                   sink = p;
                   operator delete(p);
               }
           },
                   1)
        .nsPerPair;
}

double MixNs() {
    static void* live[kLiveMix];
    static uint32_t sizes[1 << 16];
    uint32_t seed = 12345;
    for (uint32_t& s : sizes) {
        seed = seed * 1103515245u + 12345u;
        s = 8u << ((seed >> 16) % 13);  // 8 to 32,768
        s = s - (seed >> 8) % (s / 2 + 1) + 1;
    }
    for (void*& p : live) p = operator new(24);
    uint32_t at = 0;
    const double ns = Measure([&](uint32_t n) {
                          for (uint32_t i = 0; i < n; ++i, ++at) {
                              void*& slot = live[(at * 2654435761u) % kLiveMix];
                              operator delete(slot);
                              slot = operator new(sizes[at & 0xFFFF]);
                          }
                      },
                      1)
                          .nsPerPair;
    for (void* p : live) operator delete(p);
    return ns;
}

// One of 1,000 call stacks: three levels of ten distinct call sites, chosen
// by the digits of `x`. Each site stands on a line of its own, so that the
// 1,000 stacks also print as 1,000 (the leak report groups stacks by their
// printed lines).
#define KORVANE_SITE(i)                                \
    case i: {                                          \
        void* p = Spread(x / 10, level - 1, size);     \
        __asm__ volatile("" : : "r"(p), "i"(i));       \
        return p;                                      \
    }
__attribute__((noinline)) void* Spread(int x, int level, uint32_t size) {
    if (level == 0) return operator new(size);
    switch (x % 10) {
        // clang-format off
        KORVANE_SITE(0)
        KORVANE_SITE(1)
        KORVANE_SITE(2)
        KORVANE_SITE(3)
        KORVANE_SITE(4)
        KORVANE_SITE(5)
        KORVANE_SITE(6)
        KORVANE_SITE(7)
        KORVANE_SITE(8)
        KORVANE_SITE(9)
        // clang-format on
    }
    return nullptr;
}

double NewStackUs() {
    std::vector<void*> blocks(kStacks);
    const double start = Now();
    for (int i = 0; i < kStacks; ++i) blocks[i] = Spread(i, 3, 24);
    const double first = Now() - start;
    const double again = Now();
    for (int i = 0; i < kStacks; ++i) operator delete(Spread(i, 3, 24));
    const double repeat = Now() - again;
    for (void* p : blocks) operator delete(p);
    return (first - repeat / 2) / kStacks * 1e6;  // a repeat is a pair; its allocation about half
}

constexpr int kFigures = 6;  // the measuring child's, in the order it prints them
constexpr uint32_t kSideRequest = 24;
constexpr uint32_t kSlackRequest = kSideRequest + 1;  // as records on serve kSideRequest

double SideBytesPerBlock(uint32_t size) {
    static void* blocks[kManyLive];
    const uint64_t before = CommittedPrivateBytes();
    for (uint32_t i = 0; i < kManyLive; ++i) blocks[i] = operator new(size);
    const uint64_t after = CommittedPrivateBytes();
    for (void* p : blocks) operator delete(p);
    return static_cast<double>(after - before) / kManyLive;
}

int Child(const char* mode) {
    if (std::strcmp(mode, "leak") == 0 || std::strcmp(mode, "free") == 0) {
        static void* blocks[kLeaked];
        for (int i = 0; i < kLeaked; ++i) blocks[i] = Spread(i % kStacks, 3, 24);
        if (mode[0] == 'f')
            for (void* p : blocks) operator delete(p);
        // Where the exit starts: the parent times the rest, up to the end
        // of the process. Both read the same counter.
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        std::printf("%lld\n", static_cast<long long>(now.QuadPart));
        return 0;
    }
    // In this order: arguments would be evaluated in any order, and the
    // second side figure must not find the first one's slabs committed.
    double figures[kFigures];
    figures[0] = PairNs(24);
    figures[1] = MixNs();
    figures[2] = NewStackUs();
    figures[3] = SideBytesPerBlock(kSideRequest);
    figures[4] = PairNs(40000);
    figures[5] = SideBytesPerBlock(kSlackRequest);
    std::printf("%.2f %.2f %.2f %.2f %.2f %.2f\n", figures[0], figures[1], figures[2], figures[3], figures[4],
                figures[5]);
    return 0;
}

// This program again with KORVANE_LEAKS=`leaks`, in `mode`: RunSelf.
void RunWithLeaks(const char* leaks, const char* mode, char* output, DWORD room, long long* endedAt = nullptr) {
    SetEnvironmentVariableA("KORVANE_LEAKS", leaks);
    RunSelf(mode, output, room, endedAt);
}

// The exit of a child that made 10^5 blocks in 10^3 stacks and leaked them
// or released them: seconds from the end of its main to the end of its
// process, one figure a run. The two kinds alternate, so that a slow
// period of the machine falls on both.
constexpr int kExitRuns = 7;

void ExitSeconds(double* leaked, double* freed) {
    for (int run = 0; run < kExitRuns; ++run)
        for (int leak = 0; leak < 2; ++leak) {
            char output[64] = {};
            long long ended = 0, exiting = 0;
            RunWithLeaks("1", leak ? "leak" : "free", output, sizeof output, &ended);
            std::sscanf(output, "%lld", &exiting);
            (leak ? leaked : freed)[run] = static_cast<double>(ended - exiting) / ticksPerSecond;
        }
}

// The measuring child's figures, each the best of kMeasureRuns processes:
// on the build machine a whole process of the checked DLL runs up to twice
// as slow as the next one (records off too), while the runs inside one
// process agree.
constexpr int kMeasureRuns = 3;

void MeasureBest(const char* leaks, double* best) {
    for (int run = 0; run < kMeasureRuns; ++run) {
        char output[256];
        double figures[kFigures] = {};
        RunWithLeaks(leaks, "measure", output, sizeof output);
        std::sscanf(output, "%lf %lf %lf %lf %lf %lf", &figures[0], &figures[1], &figures[2], &figures[3], &figures[4],
                    &figures[5]);
        for (int i = 0; i < kFigures; ++i)
            if (run == 0 || figures[i] < best[i]) best[i] = figures[i];
    }
}

}  // namespace

int main(int argc, char** argv) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    ticksPerSecond = static_cast<double>(frequency.QuadPart);
    if (argc > 1) return Child(argv[1]);

    std::printf("korvane-leak-bench: the checked DLL's allocation records, off and on (under Wine; each figure\n"
                "the best of %d processes)\n", kMeasureRuns);
    std::printf("%-46s %12s %12s\n", "", "records off", "records on");
    double o[kFigures] = {}, n[kFigures] = {};
    MeasureBest("0", o);
    MeasureBest("1", n);
    std::printf("%-46s %12.2f %12.2f\n", "(a) 24 bytes, new then delete, ns a pair", o[0], n[0]);
    std::printf("%-46s %12.2f %12.2f\n", "(a40) 40,000 bytes (heap, quarantine), ns", o[4], n[4]);
    std::printf("%-46s %12.2f %12.2f\n", "(c) random mix, 2,048 live, ns a pair", o[1], n[1]);
    std::printf("%-46s %12.2f %12.2f\n", "a new distinct stack, us (first allocation)", o[2], n[2]);
    std::printf("%-46s %12.2f %12.2f\n", "committed bytes per live 24-byte block, 10^6", o[3], n[3]);
    // Records on serve a 24-byte request from the 25-byte class: records off
    // with 25-byte requests commit the blocks alone in that class.
    const double recordsSide = n[3] - o[5], classGrowth = o[5] - o[3];
    std::printf("%-46s %12s %12.2f\n", "  of them the records' side memory", "", recordsSide);
    std::printf("%-46s %12s %12.2f\n", "  and the blocks' own class, grown by the slack", "", classGrowth);
    double leakedExits[kExitRuns], freedExits[kExitRuns];
    ExitSeconds(leakedExits, freedExits);
    const MedianRange leaked = MedianRangeOf(leakedExits, kExitRuns), freed = MedianRangeOf(freedExits, kExitRuns);
    // Below the exit's own noise the difference says only that: never a
    // negative time.
    const double report = leaked.median - freed.median;
    char reportText[32];
    if (report > 0) std::snprintf(reportText, sizeof reportText, "%.3f", report);
    else std::snprintf(reportText, sizeof reportText, "below noise");
    std::printf("%-46s %12s %12s\n", "report at exit, 10^5 blocks in 10^3 stacks, s", "", reportText);
    std::printf("  the exit with the leaks %.3f s (%.3f..%.3f), without %.3f s (%.3f..%.3f); medians (ranges)\n"
                "  of %d processes each\n",
                leaked.median, leaked.low, leaked.high, freed.median, freed.low, freed.high, kExitRuns);
    std::printf("\nGoals: (a) at most 50 ns: %s; side memory at most 16 bytes a block beyond the stacks: %s\n"
                "       (the records' %.2f bytes; with the slack's class growth, %.2f)\n",
                n[0] <= 50 ? "met" : "MISSED", recordsSide <= 16 ? "met" : "MISSED", recordsSide, n[3] - o[3]);
    // Records cannot make the mix cheaper: a difference below zero is the
    // spread between processes, and is said so rather than printed as a cost.
    const double mixCost = n[1] - o[1];
    if (mixCost > 0)
        std::printf("       (c) at most 40 ns a pair more with records on than off: %s (%.2f ns more)\n",
                    mixCost <= 40 ? "met" : "MISSED", mixCost);
    else
        std::printf("       (c) at most 40 ns a pair more with records on than off: below noise (records on "
                    "ran %.2f ns faster: the spread between processes; run again)\n",
                    -mixCost);
    return 0;
}
