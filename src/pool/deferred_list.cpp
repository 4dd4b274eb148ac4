// deferred_list.cpp - the cross-thread release list and its spin lock.
#include "pool/deferred_list.h"

#include "module/spin.h"
#include "pool/pool_layout.h"

namespace korvane::pool {

void AcquireDeferredLock(FastMemPool& pool) { spin::AcquireSpinLock(pool.nDeferredLock); }

void ReleaseDeferredLock(FastMemPool& pool) { spin::ReleaseSpinLock(pool.nDeferredLock); }

void DeferRelease(FastMemPool* pool, void* block) {
    AcquireDeferredLock(*pool);
    NextFree(block) = pool->pDeferredList;
    pool->pDeferredList = block;
    ReleaseDeferredLock(*pool);
}

void DrainDeferredList(FastMemPool* poolAddress) {
    FastMemPool& pool = *poolAddress;
    AcquireDeferredLock(pool);
    void* block = pool.pDeferredList;
    while (block != nullptr) {
        void* next = NextFree(block);
        void*& classList = pool.pFreeList[ClassOfBlock(pool, block)];
        NextFree(block) = classList;
        classList = block;
        block = next;
    }
    pool.pDeferredList = nullptr;
    ReleaseDeferredLock(pool);
}

}  // namespace korvane::pool
