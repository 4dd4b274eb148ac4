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

#include "pool/deferred_list.h"
#include "pool/fast_mem_pool.h"
#include "pool/pool_layout.h"
#include "pool/size_classes.h"

namespace korvane::pool {

// The class path's last step: the list's head block, with the last-size
// cache set to (size, list). The list must not be empty.
inline void* TakeFromClassList(FastMemPool& pool, void*& list, uint32_t size) {
    void* block = list;
    list = NextFree(block);
    pool.ppLastFreeList = &list;
    __atomic_store_n(&pool.nLastSize, size, __ATOMIC_RELAXED);
    return block;
}

// Everything but the fast path of PoolAllocate.
void* AllocateSlow(FastMemPool& pool, int* threadFlag, uint32_t size);

// The class path: takes a block of the size's class, refilling the class
// when its list is empty; the run-time heap when no chunk has room.
void* AllocateFromClass(FastMemPool& pool, uint32_t size);

void HeapRelease(void* block);

// True when `block` was null or a pool block, now released; false when the
// caller must hand it to the run-time heap. On the owner thread a release is
// one list insertion and a counter step, inlined into operator delete.
inline bool ReleaseToPool(FastMemPool& pool, int threadFlag, void* block) {
    if (block == nullptr) return true;
    if (!IsPoolAddress(pool, block)) return false;
    if (threadFlag == 0) {
        DeferRelease(pool, block);
        return true;
    }
    void*& list = pool.pFreeList[ClassOfBlock(pool, block)];
    NextFree(block) = list;
    list = block;
    if ((++pool.nReleaseCount & (kDrainInterval - 1)) == 0) DrainDeferredList(pool);
    return true;
}

// operator delete.
inline void PoolRelease(FastMemPool& pool, int threadFlag, void* block) {
    if (!ReleaseToPool(pool, threadFlag, block)) HeapRelease(block);
}

// operator new. The fast path: a repeat of the last class-path size on the
// owner thread is one compare, one flag test and one list removal. Other
// threads read only nLastSize here, and that read decides nothing. A new
// size whose class list has blocks is served inline too; only refills,
// heap requests and first requests take the out-of-line path.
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
    // The flag is only ever set once the pool is reserved.
    if (*threadFlag != 0 && size - 1 < kLargestPoolRequest) {
        void*& list = pool.pFreeList[SizeToClass(size)];
        if (list != nullptr) return TakeFromClassList(pool, list, size);
    }
    return AllocateSlow(pool, threadFlag, size);
}

}  // namespace korvane::pool

#endif  // KORVANE_ALLOCATOR_H
