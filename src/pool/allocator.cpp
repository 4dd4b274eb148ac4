// allocator.cpp - the class path, the one-time reservation, and release.
#include "pool/allocator.h"

#include "module/platform.h"
#include "pool/deferred_list.h"
#include "pool/pool_layout.h"
#include "pool/size_classes.h"

namespace korvane::pool {

namespace {

constexpr uint32_t kGuardIdle = 0;
constexpr uint32_t kGuardReserving = 1;
constexpr uint32_t kGuardDone = 2;

// Exactly one of several threads making their first pool request at once
// reserves the pool and becomes its owner; the others wait until the
// reservation is published and are then served by the heap.
void ReserveOnceAndClaimOwnership(FastMemPool& pool, int* threadFlag) {
    uint32_t expected = kGuardIdle;
    if (__atomic_compare_exchange_n(&pool.nReserveGuard, &expected, kGuardReserving, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        ReservePool(pool);
        *threadFlag = 1;
        __atomic_store_n(&pool.nReserveGuard, kGuardDone, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&pool.nReserveGuard, __ATOMIC_ACQUIRE) != kGuardDone)
        os::YieldTimeSlice();
}

void* PopFreeBlock(void*& list) {
    void* block = list;
    list = NextFree(block);
    return block;
}

}  // namespace

void* AllocateFromClass(FastMemPool& pool, uint32_t size) {
    const uint32_t sizeClass = SizeToClass(size);
    void*& list = pool.pFreeList[sizeClass];
    if (list == nullptr && !RefillClass(pool, sizeClass)) {
        pool.ppLastFreeList = nullptr;
        return os::HeapAllocate(size);
    }
    pool.ppLastFreeList = &list;
    __atomic_store_n(&pool.nLastSize, size, __ATOMIC_RELAXED);
    return PopFreeBlock(list);
}

void* AllocateSlow(FastMemPool& pool, int* threadFlag, uint32_t size) {
    if (size > kLargestPoolRequest) return os::HeapAllocate(size);
    if (size == 0) size = 1;
    if (PoolBase(pool) == nullptr) {
        ReserveOnceAndClaimOwnership(pool, threadFlag);
    }
    if (*threadFlag == 0) return os::HeapAllocate(size);
    return AllocateFromClass(pool, size);
}

void HeapRelease(void* block) { os::HeapFree(block); }

}  // namespace korvane::pool
