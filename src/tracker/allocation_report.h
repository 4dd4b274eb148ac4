// allocation_report.h - live bytes per call site.
//
// Groups the registry's records by blamed address into CallSiteStats, sorts
// the call sites by total bytes (largest first), and writes one line per
// call site with its source file and line, largest block, block count,
// total and the running total of the lines above it; then the grand total
// and two what-if figures: the bytes the same allocations would take if
// every size were rounded up to a power of two, and to a pool size class.
//
// The registry is read under the tracker's claim, so registrations and
// releases from every thread are dropped meanwhile. All temporary storage
// comes from the library's own operators and is given back before the call
// returns; when it cannot be had, the table is left out.
#ifndef KORVANE_ALLOCATION_REPORT_H
#define KORVANE_ALLOCATION_REPORT_H

#include <stdint.h>

#include "tracker/tracker_state.h"

namespace korvane::tracker {

struct CallSiteStats {
    uint32_t nCallSite;
    int32_t nMaxBlock;
    int32_t nTotal;
    int32_t nBlocks;
};

// Tab-separated table with a header line (true, the setting at load), or
// the prose form without one. The library never changes it.
extern bool bTabSeparatedReport;

// What a size would take from a power-of-two allocator (never less than 4)
// and from the pool's size classes (above 4,096 bytes: the size plus 16).
uint32_t Pow2Charge(uint32_t size);
uint32_t SizeClassCharge(uint32_t size);

// Orders by nTotal, largest first, with the merge passes the report has
// always used, so equal totals keep their established order. False when
// its working arrays cannot be had (the records are then left as they were).
bool SortByTotal(CallSiteStats* records, uint32_t count);

// The table and closing lines for the registry of `state`; nothing when
// there is none or it is claimed by another party.
void ReportAllocations(TrackerState& state, bool tabSeparated);

}  // namespace korvane::tracker

#endif  // KORVANE_ALLOCATION_REPORT_H
