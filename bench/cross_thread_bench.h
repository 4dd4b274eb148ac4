// cross_thread_bench.h - documents built on the owner thread and deleted on
// a new thread each round: time and the peak of committed memory.
#ifndef KORVANE_BENCH_CROSS_THREAD_BENCH_H
#define KORVANE_BENCH_CROSS_THREAD_BENCH_H

namespace korvane::bench {

void RunCrossThreadBench();

}  // namespace korvane::bench

#endif
