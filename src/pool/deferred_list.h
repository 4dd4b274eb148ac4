// deferred_list.h - pool blocks released by threads other than the owner.
//
// Such threads never touch the class lists: they push the block onto one
// shared list under a spin lock, and the owner moves the whole list back to
// the class lists every 4,096th release it makes. The spin lock is always
// the innermost lock: nothing else is taken while it is held. At exit it is
// never waited for without bound (module/spin.h): a lock that a thread
// ended by ExitProcess held leaves the release unmade (the block is never
// reused) and the drain undone (the blocks stay deferred).
#ifndef KORVANE_DEFERRED_LIST_H
#define KORVANE_DEFERRED_LIST_H

#include "module/compiler.h"
#include "pool/fast_mem_pool.h"

namespace korvane::pool {

// False only at exit, when the lock stayed held: nothing to release then.
[[nodiscard]] bool AcquireDeferredLock(FastMemPool& pool);
void ReleaseDeferredLock(FastMemPool& pool);

// Both are reached by a jump from operator delete, the pool in a register
// and the block where the operator's caller put it.

// Any thread: one push under the lock.
KORVANE_REGISTER_ARGS(1) void DeferRelease(FastMemPool* pool, void* block);
inline void DeferRelease(FastMemPool& pool, void* block) { DeferRelease(&pool, block); }

// Owner thread only: moves every deferred block, most recently deferred
// first, to the head of its class's free list.
KORVANE_REGISTER_ARGS(1) void DrainDeferredList(FastMemPool* pool);
inline void DrainDeferredList(FastMemPool& pool) { DrainDeferredList(&pool); }

}  // namespace korvane::pool

#endif  // KORVANE_DEFERRED_LIST_H
