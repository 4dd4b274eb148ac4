// symbols_bench.h - what the DWARF reader costs: the first lookup in a
// module (its tables are built) and the lookups after it.
#ifndef KORVANE_BENCH_SYMBOLS_BENCH_H
#define KORVANE_BENCH_SYMBOLS_BENCH_H

namespace korvane::bench {

// Prints the reader's rows and its goal. Loads the DWARF 5 bench DLL.
void RunSymbolsBench();

}  // namespace korvane::bench

#endif
