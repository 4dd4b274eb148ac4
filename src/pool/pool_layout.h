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

// The pool's address math, here only: an address's offset from the base,
// its chunk, a chunk's start and the end of its committed slabs.
inline uintptr_t PoolOffset(const FastMemPool& pool, const void* address) {
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(pool.pPoolBase);
}

inline char* PoolAddressAt(const FastMemPool& pool, uintptr_t offset) {
    return pool.pPoolBase + offset;
}

inline uint32_t ChunkOfOffset(uintptr_t offset) {
    return static_cast<uint32_t>(offset >> kChunkShift);
}

inline char* ChunkStart(const FastMemPool& pool, uint32_t chunk) {
    return PoolAddressAt(pool, chunk * kChunkBytes);
}

// Slabs are committed in address order: a chunk's run from its start to its
// cursor, or to its end once it is full.
inline char* CommittedEnd(const FastMemPool& pool, uint32_t chunk) {
    char* const cursor = pool.pChunkCursor[chunk];
    return cursor != nullptr ? cursor : ChunkStart(pool, chunk) + kChunkBytes;
}

// In every state one compare: the span is 0 unless the pool is reserved.
inline bool IsPoolAddress(const FastMemPool& pool, const void* address) {
    const uint32_t span = PoolSpan(pool);
    return PoolOffset(pool, address) < span;
}

// The class of the chunk at `offset` (kUnassigned while it serves none).
inline uint32_t ClassAtOffset(const FastMemPool& pool, uintptr_t offset) {
    return pool.nChunkClass[ChunkOfOffset(offset)];
}

// For a block, or any address inside the reserved pool: the argument is
// not validated.
inline uint32_t ClassOfBlock(const FastMemPool& pool, const void* block) {
    return ClassAtOffset(pool, PoolOffset(pool, block));
}

}  // namespace korvane::pool

#endif  // KORVANE_POOL_LAYOUT_H
