// utilization_report.h - how well the pool's chunks are used.
//
// For each assigned chunk, in index order: committed bytes, free bytes (the
// blocks on the class's free list that lie in the chunk), utilisation in
// per cent, and fragmentation: the share of the chunk's 1,024 pages that
// hold free and non-free blocks side by side. Blocks of slabs not yet
// committed count as free; blocks held anywhere but on the class list (the
// deferred list included) count as not free. Then the same for the whole
// pool, and the bytes in used pages (every page not wholly free).
//
// The block map of the chunk being examined lives in one 1 MiB scratch area
// from the run-time heap, never from the pool, so the report does not
// disturb what it measures. It only reads the pool, without a lock.
#ifndef KORVANE_UTILIZATION_REPORT_H
#define KORVANE_UTILIZATION_REPORT_H

#include "pool/fast_mem_pool.h"

namespace korvane::pool {

// Writes every line through the trace channel, its ratios with a '.'
// whatever the client's locale (trace::LibraryTrace). Nothing at all while the pool
// is not reserved or its reservation failed; only the title when the
// scratch area cannot be had.
void ReportUtilization(const FastMemPool& pool);

}  // namespace korvane::pool

#endif  // KORVANE_UTILIZATION_REPORT_H
