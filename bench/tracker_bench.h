// tracker_bench.h - what the allocation tracker and its report cost a client.
#ifndef KORVANE_BENCH_TRACKER_BENCH_H
#define KORVANE_BENCH_TRACKER_BENCH_H

namespace korvane::bench {

// Prints the tracker's rows. Runs on the calling thread; leaves nothing
// registered.
void RunTrackerBench();

}  // namespace korvane::bench

#endif
