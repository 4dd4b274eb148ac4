// measure.h - the benchmark's clock, its best-of-several timer, the median
// and range of repeated figures, the committed private memory of the
// process, and runs of the bench itself as a child process.
#ifndef KORVANE_BENCH_MEASURE_H
#define KORVANE_BENCH_MEASURE_H

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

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

// Doubles the work until one run takes 20 ms, then scales it to about
// `seconds` a run: the number of units for one run.
template <class Body>
inline uint32_t Calibrate(Body body, uint32_t pairsPerUnit, double seconds) {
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
    double scaled = units * (seconds / elapsed);
    if (scaled < 1) scaled = 1;
    if (scaled > 4e9 / pairsPerUnit) scaled = 4e9 / pairsPerUnit;
    return static_cast<uint32_t>(scaled);
}

// The fastest of `runs` runs of `units` units, in seconds: interference
// only ever adds time.
template <class Body>
inline double BestSeconds(Body body, uint32_t units, int runs) {
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        const double start = Now();
        body(units);
        const double t = Now() - start;
        if (t < best) best = t;
    }
    return best;
}

// Calibrates to about 120 ms a run, then keeps the fastest of several runs.
template <class Body>
inline Timing Measure(Body body, uint32_t pairsPerUnit) {
    const uint32_t units = Calibrate(body, pairsPerUnit, kRepSeconds);
    const double best = BestSeconds(body, units, kReps);
    const uint64_t pairs = static_cast<uint64_t>(units) * pairsPerUnit;
    return {best * 1e9 / static_cast<double>(pairs), best * 1e3, pairs};
}

// The median of a set of figures and their range: how far apart repeated
// measurements of one thing fell.
struct MedianRange {
    double median;
    double low;
    double high;
};

inline MedianRange MedianRangeOf(const double* values, int count) {
    double sorted[64] = {};
    if (count > 64) count = 64;
    if (count <= 0) return {0, 0, 0};
    for (int i = 0; i < count; ++i) {
        int at = i;
        for (; at > 0 && sorted[at - 1] > values[i]; --at) sorted[at] = sorted[at - 1];
        sorted[at] = values[i];
    }
    const double median =
        count % 2 ? sorted[count / 2] : (sorted[count / 2 - 1] + sorted[count / 2]) / 2;
    return {median, sorted[0], sorted[count - 1]};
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

// ---- The bench as its own child -------------------------------------------

// Runs this program again with `arguments` after its name, in the
// environment as it stands, and reads its standard output into `output`
// (cut to room - 1 bytes, terminated; its standard error is this one's).
// False, with `output` empty, when it could not be started. `endedAt`, when
// given, takes the counter at the moment the child had ended.
inline bool RunSelf(const char* arguments, char* output, DWORD room, long long* endedAt = nullptr) {
    char self[MAX_PATH], command[MAX_PATH + 32];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    snprintf(command, sizeof command, "\"%s\" %s", self, arguments);
    output[0] = '\0';
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read, write;
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = write;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    const BOOL made = CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                     &start, &process);
    CloseHandle(write);
    if (!made) {
        CloseHandle(read);
        return false;
    }
    DWORD got = 0, total = 0;
    while (total + 1 < room && ReadFile(read, output + total, room - 1 - total, &got, nullptr) &&
           got)
        total += got;
    output[total] = '\0';
    WaitForSingleObject(process.hProcess, INFINITE);
    if (endedAt != nullptr) {
        LARGE_INTEGER end;
        QueryPerformanceCounter(&end);
        *endedAt = end.QuadPart;
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(read);
    return true;
}

}  // namespace korvane::bench

#endif
