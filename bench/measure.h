// measure.h - the benchmark's clock, its best-of-several timer, and the
// committed private memory of the process.
#ifndef KORVANE_BENCH_MEASURE_H
#define KORVANE_BENCH_MEASURE_H

#include <windows.h>

#include <stdint.h>

namespace korvane::bench {

// ---- Timing -------------------------------------------------------------------

inline double ticksPerSecond;

inline double Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / ticksPerSecond;
}

struct Timing {
    double nsPerPair;
    double bestMs;
    uint64_t pairsPerRep;
};

constexpr double kCalibrateSeconds = 0.02;
constexpr double kRepSeconds = 0.12;
constexpr int kReps = 7;

// Doubles the work until one run takes 20 ms, scales it to about 120 ms,
// then keeps the fastest of several runs: interference only ever adds time.
template <class Body>
inline Timing Measure(Body body, uint32_t pairsPerUnit) {
    uint32_t units = 1;
    double elapsed;
    for (;;) {
        const double start = Now();
        body(units);
        elapsed = Now() - start;
        if (elapsed >= kCalibrateSeconds || units >= (1u << 30) / pairsPerUnit) break;
        units *= 2;
    }
    // A slow calibration run would shrink every repetition: take its best.
    for (int again = 0; again < 2; ++again) {
        const double start = Now();
        body(units);
        const double t = Now() - start;
        if (t < elapsed) elapsed = t;
    }
    double scaled = units * (kRepSeconds / elapsed);
    if (scaled < 1) scaled = 1;
    if (scaled > 4e9 / pairsPerUnit) scaled = 4e9 / pairsPerUnit;
    units = static_cast<uint32_t>(scaled);

    double best = 1e30;
    for (int rep = 0; rep < kReps; ++rep) {
        const double start = Now();
        body(units);
        const double t = Now() - start;
        if (t < best) best = t;
    }
    const uint64_t pairs = static_cast<uint64_t>(units) * pairsPerUnit;
    return {best * 1e9 / static_cast<double>(pairs), best * 1e3, pairs};
}

// Sum of the committed private regions of the whole address space: what the
// process has been given, whether or not it has touched it.
inline uint64_t CommittedPrivateBytes() {
    uint64_t total = 0;
    MEMORY_BASIC_INFORMATION info;
    const char* address = nullptr;
    while (VirtualQuery(address, &info, sizeof info) == sizeof info) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
        const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
        if (next <= address) break;  // wrapped at the top of the address space
        address = next;
    }
    return total;
}

}  // namespace korvane::bench

#endif
