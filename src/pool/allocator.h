// allocator.h - allocation and release: the algorithms behind the exported
// operators, on a pool and a thread flag that the caller names (the
// process-wide pool and the calling thread's TLS flag in the DLL; a pool and
// a plain int of a test's own in unit tests).
//
// Thread rules: the owner thread (flag set) is the only one that takes
// blocks from the pool or writes the class lists, cursors and cache, and it
// does so without a lock. Every other thread is served by the run-time heap
// and releases pool blocks onto the deferred list. There is one owner at a
// time: when the owner thread ends (LeaveOwnership, at its detach), the next
// thread that makes a pool request becomes the owner, on the miss path, so
// that the hits keep their one flag test.
//
// Shape of the hot paths: PoolAllocate and PoolRelease are inlined into the
// operators and touch only eax, ecx and edx, so a hit needs no frame and no
// saved register. Every other case is a jump to an out-of-line function
// with its arguments in registers (regparm); where the operator's own
// argument, the block, is passed on, it stays where the caller put it on
// the stack. Both name their pool and flag by a "place" (NamedPlace here,
// ProcessPlace in operators.cpp), which reads the flag only where it
// decides something.
#ifndef KORVANE_ALLOCATOR_H
#define KORVANE_ALLOCATOR_H

#include "module/compiler.h"
#include "pool/block_checks.h"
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
    hooks::OnTake(pool, list, block, size);
    pool.ppLastFreeList = &list;
    __atomic_store_n(&pool.nLastSize, size, __ATOMIC_RELAXED);
    return block;
}

// Heap sizes, the first request, other threads, and empty class lists.
// All three arguments in registers, so that every caller can jump to it.
KORVANE_REGISTER_ARGS(3)
KORVANE_COLD void* AllocateSlow(FastMemPool* pool, int* threadFlag, uint32_t size);

// The class path: takes a block of the size's class, moving the deferred
// list back and then refilling the class when its list is empty; the
// run-time heap when no chunk has room.
void* AllocateFromClass(FastMemPool& pool, uint32_t size);

// A cache miss (a new size, another thread, an empty list): a size whose
// class list has blocks is served here on the owner thread, everything
// else goes on to AllocateSlow. The flag is only ever set once the pool is
// reserved, and sizes 0 and above 32,768 wrap past the bound, so a set flag
// and a bounded size mean a class list of the owner's.
template <class Place>
KORVANE_ALWAYS_INLINE void* ServeMiss(const Place& place, uint32_t size) {
    FastMemPool& pool = place.Pool();
    if (KORVANE_LIKELY(place.OnOwner() && size - 1 < kLargestPoolRequest)) {
        void** list = pool.pFreeList + SizeToClass(size);
        __asm__("" : "+r"(list));  // the list by its address: one register fewer
        if (KORVANE_LIKELY(*list != nullptr)) return TakeFromClassList(pool, *list, size);
    }
    return AllocateSlow(&pool, place.Flag(), size);
}

// The owner thread is ending: the deferred list goes back to the class
// lists, the flag is cleared, and the pool is left for the next pool
// request to take. Nothing on any other thread's flag.
void LeaveOwnership(FastMemPool& pool, int* threadFlag);

// ServeMiss out of line, on a pool and flag named at run time.
KORVANE_REGISTER_ARGS(3) void* AllocateMiss(FastMemPool* pool, int* threadFlag, uint32_t size);

// Where an allocation or release runs: its pool, the calling thread's flag
// (its address, and whether it is set: the owner thread), and the
// out-of-line call that a cache miss leaves by. The DLL's operators have a
// place of their own (operators.cpp) whose pool is a link-time address;
// this one names both at run time, as unit tests do.
struct NamedPlace {
    FastMemPool* pPool;
    int* pThreadFlag;
    FastMemPool& Pool() const { return *pPool; }
    int* Flag() const { return pThreadFlag; }
    bool OnOwner() const { return *pThreadFlag != 0; }
    void* Miss(uint32_t size) const { return AllocateMiss(pPool, pThreadFlag, size); }
};

// operator new. A hit (a repeat of the last class-path size on the owner
// thread, its list not empty) is 21 instructions in the DLL, no frame; see
// operators.cpp for them. Other threads read only nLastSize before their
// flag, and that read decides nothing.
template <class Place>
KORVANE_ALWAYS_INLINE void* PoolAllocate(const Place& place, uint32_t size) {
    FastMemPool& pool = place.Pool();
    if (KORVANE_UNLIKELY(size != __atomic_load_n(&pool.nLastSize, __ATOMIC_RELAXED)))
        return place.Miss(size);
    if (KORVANE_UNLIKELY(!place.OnOwner())) return place.Miss(size);
    void** list = pool.ppLastFreeList;
    if (KORVANE_UNLIKELY(list == nullptr || *list == nullptr)) return place.Miss(size);
    void* block = *list;
    *list = NextFree(block);
    hooks::OnTake(pool, *list, block, size);
    return block;
}

inline void* PoolAllocate(FastMemPool& pool, int* threadFlag, uint32_t size) {
    return PoolAllocate(NamedPlace{&pool, threadFlag}, size);
}

// A pool block at `offset` from the base: onto its class list on the owner
// thread, onto the deferred list on any other.
template <class Place>
KORVANE_ALWAYS_INLINE void ReleaseToPool(const Place& place, void* block, uintptr_t offset) {
    FastMemPool& pool = place.Pool();
    if (KORVANE_UNLIKELY(!place.OnOwner())) return DeferRelease(&pool, block);
    if (KORVANE_UNLIKELY(!hooks::AdmitRelease(pool, block))) return;  // misuse, reported
    void*& list = pool.pFreeList[ClassAtOffset(pool, offset)];
    NextFree(block) = list;
    list = block;
    if (KORVANE_UNLIKELY((++pool.nReleaseCount & (kDrainInterval - 1)) == 0))
        return DrainDeferredList(&pool);
}

void HeapRelease(void* block);

// operator delete: null and heap pointers fail the one range test and never
// reach the thread flag. A release on the owner thread is 24 instructions
// in the DLL, no frame; see operators.cpp.
template <class Place>
KORVANE_ALWAYS_INLINE void PoolRelease(const Place& place, void* block) {
    FastMemPool& pool = place.Pool();
    if (KORVANE_UNLIKELY(!IsPoolAddress(pool, block))) {
        if (block != nullptr) HeapRelease(block);
        return;
    }
    ReleaseToPool(place, block, PoolOffset(pool, block));
}

inline void PoolRelease(FastMemPool& pool, int threadFlag, void* block) {
    PoolRelease(NamedPlace{&pool, &threadFlag}, block);
}

}  // namespace korvane::pool

#endif  // KORVANE_ALLOCATOR_H
