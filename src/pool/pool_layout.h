// pool_layout.h - reserving the pool, refilling a class from a chunk, and
// mapping a block's address back to its class.
#ifndef KORVANE_POOL_LAYOUT_H
#define KORVANE_POOL_LAYOUT_H

#include "pool/fast_mem_pool.h"

namespace korvane::pool {

// Reserves the range and sets up its 96 chunks, or enters the failed state
// (writing the failure message once). Publishes pPoolBase, then nPoolSpan,
// with release order. A reservation that starts at the failure marker's
// address is not used: another is made before that one is given back.
void ReservePool(FastMemPool& pool);

// Called when the class's free list is empty: commits one slab of the first
// chunk that serves the class (or is unassigned) and has room, and makes
// its blocks the class's free list. False, with nothing changed, when no
// chunk has room or the commit was refused.
bool RefillClass(FastMemPool& pool, uint32_t sizeClass);

inline char* PoolBase(const FastMemPool& pool) {
    return __atomic_load_n(&pool.pPoolBase, __ATOMIC_ACQUIRE);
}

inline bool IsPoolReserved(const FastMemPool& pool) {
    char* base = PoolBase(pool);
    return base != nullptr && base != kFailedPool;
}

// 0 until the reservation has been published, kPoolBytes after. Read
// before the base: a thread that sees the span also sees the base.
inline uint32_t PoolSpan(const FastMemPool& pool) {
    return __atomic_load_n(&pool.nPoolSpan, __ATOMIC_ACQUIRE);
}

inline uintptr_t PoolOffset(const FastMemPool& pool, const void* address) {
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(pool.pPoolBase);
}

// In every state one compare: the span is 0 unless the pool is reserved.
inline bool IsPoolAddress(const FastMemPool& pool, const void* address) {
    const uint32_t span = PoolSpan(pool);
    return PoolOffset(pool, address) < span;
}

// Only for blocks the pool handed out: the argument is not validated.
inline uint32_t ClassOfBlock(const FastMemPool& pool, const void* block) {
    uintptr_t offset = reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(pool.pPoolBase);
    return pool.nChunkClass[offset >> kChunkShift];
}

}  // namespace korvane::pool

#endif  // KORVANE_POOL_LAYOUT_H
