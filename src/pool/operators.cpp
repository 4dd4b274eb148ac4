// operators.cpp - the exported global allocation operators and the
// per-thread switch, on the process-wide pool and the calling thread's flag.
// None of them throws: a refused heap request gives null.
#include "Korvane.h"

#include "module/platform.h"
#include "pool/allocator.h"
#include "pool/utilization_report.h"

namespace {
// Constant-initialised: all zero at load, no constructor.
korvane::pool::FastMemPool processPool;
}

namespace korvane::pool {
FastMemPool& ProcessPool() { return processPool; }
}

void* operator new(size_t size) {
    return korvane::pool::PoolAllocate(processPool, korvane::os::ThreadFlagSlot(), size);
}

void* operator new[](size_t size) { return operator new(size); }

void operator delete(void* block) noexcept {
    korvane::pool::PoolRelease(processPool, *korvane::os::ThreadFlagSlot(), block);
}

void operator delete[](void* block) noexcept { operator delete(block); }

// Not exported: they keep the library's own sized and nothrow calls on the
// same pool (the MinGW import library maps clients' calls of these onto the
// four exported operators).
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }

void DisableFastMemAlloc() { *korvane::os::ThreadFlagSlot() = 0; }

void DumpMemoryBlockUtilization() { korvane::pool::ReportUtilization(processPool); }
