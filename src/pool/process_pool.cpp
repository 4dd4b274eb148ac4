// process_pool.cpp - the process-wide pool, the per-thread switch and the
// exported pool report.
#include "pool/process_pool.h"

#include "Korvane.h"
#include "module/platform.h"
#include "pool/allocator.h"
#include "pool/utilization_report.h"

namespace korvane::pool {
FastMemPool processPool;

void LeaveIfOwner() { LeaveOwnership(processPool, os::ThreadFlagSlot()); }
}  // namespace korvane::pool

void DisableFastMemAlloc() { *korvane::os::ThreadFlagSlot() = 0; }

void DumpMemoryBlockUtilization() { korvane::pool::ReportUtilization(korvane::pool::processPool); }
