// allocator.cpp - the out-of-line parts of allocation: the cache miss, the
// class path, the one-time reservation, and the heap release.
#include "pool/allocator.h"

#include "module/platform.h"
#include "module/spin.h"
#include "pool/deferred_list.h"
#include "pool/pool_layout.h"
#include "pool/size_classes.h"

namespace korvane::pool {

namespace {

// Exactly one of several threads making their first pool request at once
// reserves the pool and becomes its owner; the others wait until the
// reservation is published and are then served by the heap.
void ReserveOnceAndClaimOwnership(FastMemPool& pool, int* threadFlag) {
    if (!spin::BeginOnce(pool.nReserveGuard)) return;
    ReservePool(pool);
    *threadFlag = 1;
    spin::EndOnce(pool.nReserveGuard);
}

bool HasDeferredBlocks(const FastMemPool& pool) {
    return __atomic_load_n(&pool.pDeferredList, __ATOMIC_RELAXED) != nullptr;
}

}  // namespace

// Blocks that other threads released are taken back before the pool grows:
// an owner that mostly allocates would otherwise commit fresh slabs while
// its own blocks wait on the deferred list for the 4,096th release.
void* AllocateFromClass(FastMemPool& pool, uint32_t size) {
    const uint32_t sizeClass = SizeToClass(size);
    void*& list = pool.pFreeList[sizeClass];
    if (list == nullptr && HasDeferredBlocks(pool)) DrainDeferredList(pool);
    if (list == nullptr && !RefillClass(pool, sizeClass)) {
        pool.ppLastFreeList = nullptr;
        return os::HeapAllocate(hooks::HeapRequest(size));
    }
    return TakeFromClassList(pool, list, size);
}

void* AllocateMiss(FastMemPool* pool, int* threadFlag, uint32_t size) {
    return ServeMiss(NamedPlace{pool, threadFlag}, size);
}

void* AllocateSlow(FastMemPool* pool, int* threadFlag, uint32_t size) {
    if (size > kLargestPoolRequest) return os::HeapAllocate(hooks::HeapRequest(size));
    if (size == 0) size = 1;
    if (PoolBase(*pool) == nullptr) ReserveOnceAndClaimOwnership(*pool, threadFlag);
    if (*threadFlag == 0) return os::HeapAllocate(hooks::HeapRequest(size));
    return AllocateFromClass(*pool, size);
}

void HeapRelease(void* block) { os::HeapFree(block); }

}  // namespace korvane::pool
