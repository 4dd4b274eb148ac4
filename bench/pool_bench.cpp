// pool_bench.cpp - what a new/delete pair costs a client of Korvane.dll on
// the pool's owner thread, next to msvcrt's malloc/free and to a bare LIFO
// free list, plus the committed memory behind many small live blocks.
//
// The LIFO list appears twice. Inlined into the timing loop it is only a
// scale: no exported function can come near it. Behind two calls through
// function pointers it is what an exported operator pair can at best cost a
// client, whose calls go through the import table; that is the limit the
// Korvane rows are compared with.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Korvane.h"
#include "measure.h"
#include "symbols_bench.h"
#include "tracker_bench.h"
#include "cross_thread_bench.h"

#include <initializer_list>

using namespace korvane::bench;

namespace {

// ---- Keeping the optimiser honest -------------------------------------------

// Makes the compiler forget what it knows about `p` without touching memory,
// so that no allocation/release pair (GCC folds malloc/free pairs) and no
// inline pop/push pair can be folded away, and the list head may still live
// in a register.
inline void Opaque(void*& p) { __asm__ volatile("" : "+r"(p)); }

// ---- The four allocators ------------------------------------------------------
// Each is a small value type; a timing loop copies it into a local so that
// the inline list's head can stay in a register, and copies it back after.

struct KorvaneOps {
    void* Allocate(size_t size) { return ::operator new(size); }
    void Release(void* block) { ::operator delete(block); }
};

struct MsvcrtOps {
    void* Allocate(size_t size) { return malloc(size); }
    void Release(void* block) { free(block); }
};

// Nodes for both LIFO lists: enough for the largest live set below. The
// lists ignore the requested size; only the first word of a node is used.
constexpr uint32_t kNodeCount = 4096;
constexpr uint32_t kNodeBytes = 32;
alignas(64) char inlineNodes[kNodeCount][kNodeBytes];
alignas(64) char calledNodes[kNodeCount][kNodeBytes];

void* LinkNodes(char (*nodes)[kNodeBytes]) {
    void* head = nullptr;
    for (uint32_t i = kNodeCount; i-- > 0;) {
        *reinterpret_cast<void**>(nodes[i]) = head;
        head = nodes[i];
    }
    return head;
}

[[noreturn]] __attribute__((noinline)) void ListExhausted() {
    fprintf(stderr, "korvane-bench: LIFO list exhausted\n");
    exit(1);
}

// Inlined, the compiler sees each pop and push whole: in the one-size loop
// it keeps the head in a register and is left with about a store a pair.
struct InlineLifoOps {
    void* head;
    void* Allocate(size_t) {
        void* block = head;
        if (__builtin_expect(block == nullptr, 0)) ListExhausted();
        head = *static_cast<void**>(block);
        return block;
    }
    void Release(void* block) {
        *static_cast<void**>(block) = head;
        head = block;
    }
};

// The same list, reached the way a client reaches an exported operator: an
// out-of-line function called through a pointer the compiler cannot see into.
void* calledHead;

__attribute__((noinline)) void* CalledLifoPop(size_t) {
    void* block = calledHead;
    if (__builtin_expect(block == nullptr, 0)) ListExhausted();
    calledHead = *static_cast<void**>(block);
    return block;
}

__attribute__((noinline)) void CalledLifoPush(void* block) {
    *static_cast<void**>(block) = calledHead;
    calledHead = block;
}

void* (*volatile calledPop)(size_t) = CalledLifoPop;
void (*volatile calledPush)(void*) = CalledLifoPush;

struct CalledLifoOps {
    void* Allocate(size_t size) { return calledPop(size); }
    void Release(void* block) { calledPush(block); }
};

// ---- Workloads ----------------------------------------------------------------
// Each runs `units` units of work; a unit's number of pairs is given to the
// timer alongside.

template <class Ops, size_t kSize>
__attribute__((noinline)) void RepeatOneSize(Ops& shared, uint32_t pairs) {
    Ops ops = shared;
    for (uint32_t i = 0; i < pairs; ++i) {
        void* p = ops.Allocate(kSize);
        Opaque(p);
        ops.Release(p);
    }
    shared = ops;
}

constexpr uint32_t kBatch = 1000;
constexpr size_t kBatchSize = 24;
// Eight sizes of eight different classes, taken in turn: every request
// misses the last-size cache.
constexpr uint32_t kCycleSizes[8] = {16, 24, 40, 64, 100, 200, 500, 1000};

template <class Ops>
__attribute__((noinline)) void BatchesOneSize(Ops& shared, uint32_t batches) {
    Ops ops = shared;
    void* live[kBatch];
    for (uint32_t b = 0; b < batches; ++b) {
        for (uint32_t i = 0; i < kBatch; ++i) {
            void* p = ops.Allocate(kBatchSize);
            Opaque(p);
            live[i] = p;
        }
        for (uint32_t i = 0; i < kBatch; ++i) ops.Release(live[i]);
    }
    shared = ops;
}

template <class Ops>
__attribute__((noinline)) void BatchesCycledSizes(Ops& shared, uint32_t batches) {
    Ops ops = shared;
    void* live[kBatch];
    for (uint32_t b = 0; b < batches; ++b) {
        for (uint32_t i = 0; i < kBatch; ++i) {
            void* p = ops.Allocate(kCycleSizes[i & 7]);
            Opaque(p);
            live[i] = p;
        }
        for (uint32_t i = 0; i < kBatch; ++i) ops.Release(live[i]);
    }
    shared = ops;
}

// The random mix: a fixed sequence of (slot, size) steps over a set of live
// blocks; each step releases the slot's block and puts a new one there.
// Sizes are log-uniform (a power of two from 8 to 16,384 chosen evenly, then
// a size evenly between it and its double), so small and large classes both
// see traffic, and most steps change size and so miss the last-size cache.
constexpr uint32_t kMixSlots = 2048;
constexpr uint32_t kMixSteps = 1u << 18;

struct MixStep {
    uint16_t slot;
    uint16_t size;
};

MixStep mixSteps[kMixSteps];
uint16_t mixInitialSizes[kMixSlots];

// xorshift32: fixed seed, the same sequence on every run.
struct Random {
    uint32_t state = 0x2545F491u;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t Size() {
        const uint32_t power = 1u << (3 + Next() % 12);  // 8 ... 16,384
        return power + Next() % (power + 1);             // up to twice that
    }
};

void PrepareMix() {
    Random random;
    for (uint16_t& size : mixInitialSizes) size = static_cast<uint16_t>(random.Size());
    for (MixStep& step : mixSteps) {
        step.slot = static_cast<uint16_t>(random.Next() % kMixSlots);
        step.size = static_cast<uint16_t>(random.Size());
    }
}

struct MixState {
    void* slots[kMixSlots];
    uint32_t cursor;
};

template <class Ops>
void MixFill(Ops& ops, MixState& state) {
    for (uint32_t i = 0; i < kMixSlots; ++i) state.slots[i] = ops.Allocate(mixInitialSizes[i]);
    state.cursor = 0;
}

template <class Ops>
void MixEmpty(Ops& ops, MixState& state) {
    for (void*& block : state.slots) {
        ops.Release(block);
        block = nullptr;
    }
}

template <class Ops>
__attribute__((noinline)) void MixRun(Ops& shared, MixState& state, uint32_t pairs) {
    Ops ops = shared;
    uint32_t cursor = state.cursor;
    for (uint32_t i = 0; i < pairs; ++i) {
        const MixStep step = mixSteps[cursor];
        cursor = (cursor + 1) & (kMixSteps - 1);
        ops.Release(state.slots[step.slot]);
        void* p = ops.Allocate(step.size);
        Opaque(p);
        state.slots[step.slot] = p;
    }
    state.cursor = cursor;
    shared = ops;
}

// ---- One scenario, all four allocators -------------------------------------

enum Column { kKorvane, kMsvcrt, kCalledLifo, kInlineLifo, kColumns };

const char* const kColumnNames[kColumns] = {
    "Korvane operator new/delete",
    "msvcrt malloc/free",
    "LIFO list, 2 calls (limit)",
    "LIFO list, inline (scale)",
};

// Every scenario runs in rounds, all four allocators in each, Korvane and
// the limit back to back (their order swapped every other round), each the
// best of a few short runs. A ratio is taken within each round and the
// figures are the medians of the rounds: a core whose speed changes within
// the process (the limit's loop runs in two modes on some) then moves both
// sides of a ratio together, where a best of each column on its own would
// pair one column's fast mode with the other's usual one.
constexpr int kRounds = 9;
constexpr int kRunsPerRound = 3;
constexpr double kRunSeconds = 0.04;

struct Scenario {
    const char* label;
    const char* title;
    uint32_t units[kColumns];  // a run's units, calibrated in the first round
    uint64_t pairsPerRun[kColumns];
    double ns[kColumns][kRounds];  // each round's best ns a pair
    int rounds;
};

// A figure of one column across the rounds: its own ns a pair, or its
// ratio to another column's time in the same round.
MedianRange NsOf(const Scenario& s, int c) { return MedianRangeOf(s.ns[c], s.rounds); }

MedianRange RatioOf(const Scenario& s, int over, int under) {
    double ratios[kRounds];
    for (int r = 0; r < s.rounds; ++r) ratios[r] = s.ns[over][r] / s.ns[under][r];
    return MedianRangeOf(ratios, s.rounds);
}

void PrintTableHeader() {
    printf("%-30s %9s %26s %10s %10s %11s\n", "", "ns/pair", "vs called LIFO", "vs inline",
           "msvcrt", "pairs/run");
    printf("%-30s %9s %26s %10s %10s\n", "", "(median)", "median (range)", "LIFO", "speed-up");
}

void PrintScenario(const Scenario& s) {
    printf("%s %s\n", s.label, s.title);
    for (int c = 0; c < kColumns; ++c) {
        const MedianRange called = RatioOf(s, c, kCalledLifo);
        char range[40];
        snprintf(range, sizeof range, "%.2fx (%.2f..%.2f)", called.median, called.low, called.high);
        printf("  %-28s %9.2f %26s %9.2fx %9.1fx %11llu\n", kColumnNames[c], NsOf(s, c).median,
               range, RatioOf(s, c, kInlineLifo).median, RatioOf(s, kMsvcrt, c).median,
               static_cast<unsigned long long>(s.pairsPerRun[c]));
    }
    fflush(stdout);
}

// One round of one column: the best of a few runs, in ns a pair. The first
// round calibrates the run's length.
template <class Body>
void TimeRound(Scenario& s, int c, uint32_t pairsPerUnit, Body body) {
    if (s.units[c] == 0) {
        s.units[c] = Calibrate(body, pairsPerUnit, kRunSeconds);
        s.pairsPerRun[c] = static_cast<uint64_t>(s.units[c]) * pairsPerUnit;
    }
    const double best = BestSeconds(body, s.units[c], kRunsPerRound);
    s.ns[c][s.rounds] = best * 1e9 / static_cast<double>(s.pairsPerRun[c]);
}

template <class Ops, size_t kSize>
struct RepeatWorkload {
    static void Round(Scenario& s, int c, Ops& ops) {
        TimeRound(s, c, 1, [&](uint32_t n) { RepeatOneSize<Ops, kSize>(ops, n); });
    }
};

template <class Ops>
using Repeat24Workload = RepeatWorkload<Ops, 24>;
template <class Ops>
using Repeat4KWorkload = RepeatWorkload<Ops, 4096>;
template <class Ops>
using Repeat32KWorkload = RepeatWorkload<Ops, 32768>;

template <class Ops>
struct BatchWorkload {
    static void Round(Scenario& s, int c, Ops& ops) {
        TimeRound(s, c, kBatch, [&](uint32_t n) { BatchesOneSize(ops, n); });
    }
};

template <class Ops>
struct CycledWorkload {
    static void Round(Scenario& s, int c, Ops& ops) {
        TimeRound(s, c, kBatch, [&](uint32_t n) { BatchesCycledSizes(ops, n); });
    }
};

template <class Ops>
struct MixWorkload {
    static void Round(Scenario& s, int c, Ops& ops) {
        static MixState state;
        MixFill(ops, state);
        TimeRound(s, c, 1, [&](uint32_t n) { MixRun(ops, state, n); });
        MixEmpty(ops, state);
    }
};

// One round of a workload on every allocator. The LIFO lists start full
// each time.
template <template <class> class Workload>
void RunRound(Scenario& s) {
    KorvaneOps korvane;
    MsvcrtOps msvcrt;
    InlineLifoOps inlineLifo{LinkNodes(inlineNodes)};
    calledHead = LinkNodes(calledNodes);
    CalledLifoOps calledLifo;
    if (s.rounds % 2 == 0) {
        Workload<KorvaneOps>::Round(s, kKorvane, korvane);
        Workload<CalledLifoOps>::Round(s, kCalledLifo, calledLifo);
    } else {
        Workload<CalledLifoOps>::Round(s, kCalledLifo, calledLifo);
        Workload<KorvaneOps>::Round(s, kKorvane, korvane);
    }
    Workload<MsvcrtOps>::Round(s, kMsvcrt, msvcrt);
    Workload<InlineLifoOps>::Round(s, kInlineLifo, inlineLifo);
    ++s.rounds;
}

// ---- Committed memory ---------------------------------------------------------

// Bytes of address space reserved together with `address` (the whole of its
// VirtualAlloc reservation).
uint64_t ReservationBytes(const void* address) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) != sizeof info) return 0;
    void* const base = info.AllocationBase;
    uint64_t total = 0;
    const char* at = static_cast<const char*>(base);
    while (VirtualQuery(at, &info, sizeof info) == sizeof info && info.AllocationBase == base) {
        total += info.RegionSize;
        at += info.RegionSize;
    }
    return total;
}

constexpr uint32_t kMemBlocks = 100000;
constexpr uint32_t kMemBlockSize = 24;
// In the image's zero-filled data, which is not private memory: the table
// itself does not count in the figures.
void* memBlocks[kMemBlocks];

template <class Ops>
uint64_t CommittedGrowth(Ops ops) {
    const uint64_t before = CommittedPrivateBytes();
    for (void*& block : memBlocks) block = ops.Allocate(kMemBlockSize);
    const uint64_t after = CommittedPrivateBytes();
    for (void*& block : memBlocks) ops.Release(block);
    return after - before;
}

void PrintMemory() {
    const uint64_t requested = static_cast<uint64_t>(kMemBlocks) * kMemBlockSize;
    const uint64_t korvane = CommittedGrowth(KorvaneOps{});
    const uint64_t msvcrt = CommittedGrowth(MsvcrtOps{});
    printf("Committed private memory for %u live blocks of %u bytes (%llu bytes requested)\n",
           kMemBlocks, kMemBlockSize, static_cast<unsigned long long>(requested));
    printf("  %-28s %11llu bytes  %6.3f bytes per requested byte\n", "Korvane operator new",
           static_cast<unsigned long long>(korvane), static_cast<double>(korvane) / requested);
    printf("  %-28s %11llu bytes  %6.3f bytes per requested byte\n", "msvcrt malloc",
           static_cast<unsigned long long>(msvcrt), static_cast<double>(msvcrt) / requested);
    printf("\n");
    fflush(stdout);
}

// A target's verdict on the median of the rounds' ratios, their range beside it.
void PrintVerdict(const char* what, const MedianRange& ratio, bool met) {
    char range[32];
    snprintf(range, sizeof range, "(%.2f..%.2f)", ratio.low, ratio.high);
    printf("  %-56s %7.2fx %-18s %s\n", what, ratio.median, range, met ? "met" : "MISSED");
}

// The checked DLL's goals for a repeated 24-byte pair (the targets above are
// the release DLL's): its block checks alone within 20 ns (allocation
// records off, KORVANE_LEAKS=0), and with every block's records and stacks
// (the default) within 50 ns.
constexpr double kCheckedPairGoalNs = 20;
constexpr double kRecordedPairGoalNs = 50;

bool RecordsOff() {
    char value[8] = {};
    return GetEnvironmentVariableA("KORVANE_LEAKS", value, sizeof value) > 0 &&
           strcmp(value, "0") == 0;
}

void PrintCheckedGoal(const Scenario& repeat) {
    const double ns = NsOf(repeat, kKorvane).median;
    const bool off = RecordsOff();
    const double goal = off ? kCheckedPairGoalNs : kRecordedPairGoalNs;
    printf("\nChecked DLL goal (records %s): %s a pair at most %.0f ns: %.2f ns, %s\n",
           off ? "off" : "on", repeat.label, goal, ns, ns <= goal ? "met" : "MISSED");
}

}  // namespace

// korvane-bench [--checked] [--pool]: --checked when run beside the checked
// DLL, which adds that DLL's goal to the targets; --pool stops after the
// pool's tables and targets.
int main(int argc, char** argv) {
    bool checked = false, poolOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--checked") == 0) checked = true;
        if (strcmp(argv[i], "--pool") == 0) poolOnly = true;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    ticksPerSecond = static_cast<double>(frequency.QuadPart);

    // The first pool-sized request reserves the pool and makes this thread
    // its owner; it happens here, before anything is measured. An 8-byte
    // class is used so the 24-byte class starts untouched for the memory
    // figures.
    void* first = ::operator new(8);
    const uint64_t reserved = ReservationBytes(first);
    ::operator delete(first);

    char dllPath[MAX_PATH] = "?";
    GetModuleFileNameA(GetModuleHandleA("Korvane.dll"), dllPath, sizeof dllPath);
    printf("korvane-bench: new/delete pairs on the pool's owner thread (the main thread)\n");
    printf("Korvane.dll: %s\n", dllPath);
    printf(
        "QueryPerformanceCounter at %.0f Hz; medians of %d rounds, each allocator's best of %d "
        "runs of "
        "about %.0f ms in each;\nKorvane and the limit back to back in every round, a ratio the "
        "median of "
        "the rounds' ratios (their range in brackets)\n",
        ticksPerSecond, kRounds, kRunsPerRound, kRunSeconds * 1e3);
    printf("first Korvane block %p lies in a reservation of %llu MiB%s\n\n", first,
           static_cast<unsigned long long>(reserved >> 20),
           reserved == 0x18000000ull ? " (the pool)" : " (NOT the 384 MiB pool)");

    PrintMemory();

    PrepareMix();
    PrintTableHeader();

    Scenario repeat{"(a)", "24 bytes: new then delete, repeated", {}, {}, {}, 0};
    Scenario repeat4k{"(a4)", "4,096 bytes: new then delete, repeated", {}, {}, {}, 0};
    Scenario repeat32k{"(a32)", "32,768 bytes: new then delete, repeated", {}, {}, {}, 0};
    Scenario batch{
        "(b)", "batches of 1,000 live blocks of 24 bytes: allocate all, free all", {}, {}, {}, 0};
    Scenario cycled{"(b2)", "batches of 1,000 live blocks, 8 sizes 16..1000 in turn", {}, {}, {},
                    0};
    Scenario mix{"(c)", "fixed-seed mix of 8..32768 bytes (log-uniform), 2,048 live", {}, {}, {},
                 0};
    for (int round = 0; round < kRounds; ++round) {
        RunRound<Repeat24Workload>(repeat);
        RunRound<Repeat4KWorkload>(repeat4k);
        RunRound<Repeat32KWorkload>(repeat32k);
        RunRound<BatchWorkload>(batch);
        RunRound<CycledWorkload>(cycled);
        RunRound<MixWorkload>(mix);
    }
    for (const Scenario* s : {&repeat, &repeat4k, &repeat32k, &batch, &cycled, &mix})
        PrintScenario(*s);

    RunCrossThreadBench();

    printf("\nTargets (Korvane)\n");
    struct NearLimit {
        const Scenario* scenario;
        double bound;
    };
    const NearLimit nearLimit[] = {{&repeat, 1.5}, {&batch, 1.4}, {&mix, 1.8}};
    for (const NearLimit& goal : nearLimit) {
        const Scenario& s = *goal.scenario;
        const MedianRange r = RatioOf(s, kKorvane, kCalledLifo);
        char what[96];
        snprintf(what, sizeof what, "%s within %.1fx of the called LIFO", s.label, goal.bound);
        PrintVerdict(what, r, r.median <= goal.bound);
    }
    const Scenario* const all[] = {&repeat, &batch, &cycled, &mix};
    for (const Scenario* s : all) {
        const MedianRange r = RatioOf(*s, kMsvcrt, kKorvane);
        char what[96];
        snprintf(what, sizeof what, "%s at least 10x faster than msvcrt", s->label);
        PrintVerdict(what, r, r.median >= 10.0);
    }
    if (checked) PrintCheckedGoal(repeat);
    fflush(stdout);
    if (poolOnly) return 0;

    RunTrackerBench();
    RunSymbolsBench();
    return 0;
}
