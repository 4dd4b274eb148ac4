// allocator.h - allocation and release: the algorithms behind the exported
// operators, on a pool and a thread flag that the caller names (the
// process-wide pool and the calling thread's TLS flag in the DLL; a pool and
// a plain int of a test's own in unit tests).
//
// Thread rules: the owner thread (flag set) is the only one that takes
// blocks from the pool or writes the class lists, cursors and cache, and it
// does so without a lock. Every other thread is served by the run-time heap
// and releases pool blocks onto the deferred list.
#ifndef KORVANE_ALLOCATOR_H
#define KORVANE_ALLOCATOR_H

#include "pool/fast_mem_pool.h"

namespace korvane::pool {

// Everything but the fast path of PoolAllocate.
void* AllocateSlow(FastMemPool& pool, int* threadFlag, uint32_t size);

// The class path: takes a block of the size's class, refilling the class
// when its list is empty; the run-time heap when no chunk has room.
void* AllocateFromClass(FastMemPool& pool, uint32_t size);

// True when `block` was null or a pool block, now released; false when the
// caller must hand it to the run-time heap.
bool ReleaseToPool(FastMemPool& pool, int threadFlag, void* block);

void PoolRelease(FastMemPool& pool, int threadFlag, void* block);

// operator new. The fast path: a repeat of the last class-path size on the
// owner thread is one compare, one flag test and one list removal. Other
// threads read only nLastSize here, and that read decides nothing.
inline void* PoolAllocate(FastMemPool& pool, int* threadFlag, uint32_t size) {
    if (size == __atomic_load_n(&pool.nLastSize, __ATOMIC_RELAXED) && *threadFlag != 0) {
        void** list = pool.ppLastFreeList;
        if (list != nullptr) {
            void* block = *list;
            if (block != nullptr) {
                *list = NextFree(block);
                return block;
            }
        }
    }
    return AllocateSlow(pool, threadFlag, size);
}

}  // namespace korvane::pool

#endif  // KORVANE_ALLOCATOR_H
