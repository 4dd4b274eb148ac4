// korvane-heap-watch-bench - what the checked DLL's watch of the C run-time
// heap costs. Run beside the checked DLL (build/bin/checked); it runs
// itself again, three times with KORVANE_WATCH_MALLOC=0 and three with =1,
// and keeps each figure's best:
//   a malloc/free pair of 24 bytes, through the program's imports (watched,
//   or the run-time's own with the watch off);
//   a new/delete pair of 24 bytes on a thread that is not the pool's owner:
//   the checked DLL's heap block, whose cost over the plain run-time pair
//   is the watched pair's goal;
//   a new/delete pair of 24 bytes on the owner: a pool block, which the
//   watch must leave as it was.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "measure.h"

using namespace korvane::bench;

namespace {

void* volatile sink;

double MallocPairNs() {
    return Measure(
               [](uint32_t n) {
                   for (uint32_t i = 0; i < n; ++i) {
                       void* p = std::malloc(24);
                       sink = p;
                       std::free(p);
                   }
               },
               1)
        .nsPerPair;
}

double NewPairNs() {
    return Measure(
               [](uint32_t n) {
                   for (uint32_t i = 0; i < n; ++i) {
                       void* p = operator new(24);
                       sink = p;
                       operator delete(p);
                   }
               },
               1)
        .nsPerPair;
}

int Child() {
    const double pool = NewPairNs();  // this thread becomes the pool's owner
    double heap = 0;
    std::thread other([&heap] { heap = NewPairNs(); });
    other.join();
    std::printf("%.2f %.2f %.2f\n", MallocPairNs(), heap, pool);
    return 0;
}

// This program again with KORVANE_WATCH_MALLOC=`watch`, measuring: RunSelf.
void RunWithWatch(const char* watch, char* output, DWORD room) {
    SetEnvironmentVariableA("KORVANE_WATCH_MALLOC", watch);
    RunSelf("measure", output, room);
}

constexpr int kMeasureRuns = 3;

void MeasureBest(const char* watch, double* best) {
    for (int run = 0; run < kMeasureRuns; ++run) {
        char output[256];
        double figures[3] = {};
        RunWithWatch(watch, output, sizeof output);
        std::sscanf(output, "%lf %lf %lf", &figures[0], &figures[1], &figures[2]);
        for (int i = 0; i < 3; ++i)
            if (run == 0 || figures[i] < best[i]) best[i] = figures[i];
    }
}

}  // namespace

int main(int argc, char** argv) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    ticksPerSecond = static_cast<double>(frequency.QuadPart);
    if (argc > 1) return Child();

    std::printf(
        "korvane-heap-watch-bench: the checked DLL's watch of the C run-time heap, off and on "
        "(under\n"
        "Wine; each figure the best of %d processes)\n",
        kMeasureRuns);
    std::printf("%-50s %12s %12s\n", "", "watch off", "watch on");
    double off[3] = {}, on[3] = {};
    MeasureBest("0", off);
    MeasureBest("1", on);
    std::printf("%-50s %12.2f %12.2f\n", "malloc then free, 24 bytes, ns a pair", off[0], on[0]);
    std::printf("%-50s %12.2f %12.2f\n", "new then delete, 24 bytes, other thread (heap), ns",
                off[1], on[1]);
    std::printf("%-50s %12.2f %12.2f\n", "new then delete, 24 bytes, owner (pool), ns", off[2],
                on[2]);
    const double watchCost = on[0] - off[0], heapCost = on[1] - off[0];
    std::printf(
        "\nThe watch's cost over the plain pair %.2f ns; the checked heap pair's %.2f ns.\n",
        watchCost, heapCost);
    std::printf("Goal: the watched pair's cost at most the checked heap pair's: %s\n",
                watchCost <= heapCost ? "met" : "MISSED");
    return 0;
}
