// deferred_list.h - pool blocks released by threads other than the owner.
//
// Such threads never touch the class lists: they push the block onto one
// shared list under a spin lock, and the owner moves the whole list back to
// the class lists every 4,096th release it makes. The spin lock is always
// the innermost lock: nothing else is taken while it is held.
#ifndef KORVANE_DEFERRED_LIST_H
#define KORVANE_DEFERRED_LIST_H

#include "pool/fast_mem_pool.h"

namespace korvane::pool {

void AcquireDeferredLock(FastMemPool& pool);
void ReleaseDeferredLock(FastMemPool& pool);

// Any thread: one push under the lock.
void DeferRelease(FastMemPool& pool, void* block);

// Owner thread only: moves every deferred block, most recently deferred
// first, to the head of its class's free list.
void DrainDeferredList(FastMemPool& pool);

}  // namespace korvane::pool

#endif  // KORVANE_DEFERRED_LIST_H
