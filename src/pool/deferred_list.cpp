// deferred_list.cpp - the cross-thread release list and its spin lock.
#include "pool/deferred_list.h"

#include "module/spin.h"
#include "pool/block_checks.h"
#include "pool/pool_layout.h"

namespace korvane::pool {

// Keeps a last-in, first-out chain of blocks, linked through each block's first word, which a
// drain relinks onto the class lists by looking up the class of each address. Push and drain both
// return with the chain untouched when the lock is not acquired.
bool AcquireDeferredLock(FastMemPool& pool) { return spin::AcquireSpinLock(pool.nDeferredLock); }

void ReleaseDeferredLock(FastMemPool& pool) { spin::ReleaseSpinLock(pool.nDeferredLock); }

// Whatever the checks find is reported only once the lock is released.
void DeferRelease(FastMemPool* pool, void* block) {
    if (!AcquireDeferredLock(*pool)) return;
    const hooks::DeferVerdict verdict = hooks::AdmitDeferred(*pool, block);
    if (verdict.Admitted()) {
        NextFree(block) = pool->pDeferredList;
        pool->pDeferredList = block;
    }
    ReleaseDeferredLock(*pool);
    hooks::ReportDeferred(verdict);
}

void DrainDeferredList(FastMemPool* poolAddress) {
    FastMemPool& pool = *poolAddress;
    if (!AcquireDeferredLock(pool)) return;
    hooks::DrainFindings findings{};
    void* block = pool.pDeferredList;
    while (block != nullptr) {
        // Read first, because relinking the block below overwrites this same word.
        void* next = NextFree(block);
        void*& classList = pool.pFreeList[ClassOfBlock(pool, block)];
        NextFree(block) = classList;
        classList = block;
        hooks::OnDrained(pool, block);
        // An unsound link ends the walk, but only after this block has joined its class list.
        if (!hooks::DeferredLinkIsSound(pool, block, next, findings)) next = nullptr;
        block = next;
    }
    pool.pDeferredList = nullptr;
    hooks::RecoverDeferred(pool, findings);
    ReleaseDeferredLock(pool);
    hooks::ReportDrain(findings);
}

}  // namespace korvane::pool
