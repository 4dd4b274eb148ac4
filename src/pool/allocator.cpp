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

// One of several threads asking at once wins; the acquire pairs with the
// leaving owner's release, so the new owner sees the lists as it left them.
// Blocks released since the owner left are taken back at once.
void TakeLeftPool(FastMemPool& pool, int* threadFlag) {
    uint32_t left = 1;
    if (!__atomic_compare_exchange_n(&pool.nOwnerLeft, &left, 0u, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return;
    *threadFlag = 1;
    if (HasDeferredBlocks(pool)) DrainDeferredList(pool);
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
    if (*threadFlag == 0 &&
        KORVANE_UNLIKELY(__atomic_load_n(&pool->nOwnerLeft, __ATOMIC_RELAXED) != 0))
        TakeLeftPool(*pool, threadFlag);
    if (*threadFlag == 0) return os::HeapAllocate(hooks::HeapRequest(size));
    return AllocateFromClass(*pool, size);
}

void HeapRelease(void* block) { os::HeapFree(block); }

// A thread that releases a block meanwhile pushes it onto the deferred list
// under its lock, before or after the drain: the drain takes it, or the next
// owner does. At exit no thread detaches, and none is left to take the pool.
void LeaveOwnership(FastMemPool& pool, int* threadFlag) {
    if (*threadFlag == 0) return;
    if (HasDeferredBlocks(pool)) DrainDeferredList(pool);
    *threadFlag = 0;
    __atomic_store_n(&pool.nOwnerLeft, 1u, __ATOMIC_RELEASE);
}

}  // namespace korvane::pool
