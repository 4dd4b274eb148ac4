// block_states.h - the checked build's exact state of every pool block.
//
// One state byte per 8-byte granule of the pool, at the granule where a
// block starts; the other granules (a block's interior, a slab's left-over
// bytes) stay 0, so "is this the start of a block" is one byte load. The
// table (48 MiB of address space) is reserved beside the pool through the
// platform layer, never taken from the pool, and its 8 KiB for a slab are
// committed just before the slab is carved; a slab that is not committed
// has no readable states, so callers test the chunk's cursor first.
//
// State changes: carve 0 -> free; take free -> live (owner only); owner
// release live -> free and other threads' release live -> deferred, both by
// atomic exchange so that exactly one of two racing releases wins; drain
// deferred -> free (under the deferred lock).
#ifndef KORVANE_CHECKED_BLOCK_STATES_H
#define KORVANE_CHECKED_BLOCK_STATES_H

#include <stdint.h>

#include "module/compiler.h"
#include "pool/fast_mem_pool.h"
#include "pool/pool_layout.h"
#include "pool/size_classes.h"

namespace korvane::pool::checked {

constexpr uint8_t kNoBlock = 0;
constexpr uint8_t kFree = 1;
constexpr uint8_t kLive = 2;
constexpr uint8_t kDeferred = 3;

constexpr uint32_t kGranuleShift = 3;
constexpr uint32_t kStateBytes = kPoolBytes >> kGranuleShift;      // 48 MiB
constexpr uint32_t kSlabStateBytes = kSlabBytes >> kGranuleShift;  // 8 KiB

struct PoolStates {
    const FastMemPool* pPool;
    char* pBase;
    uint8_t* pStates;
};

constexpr uint32_t kMaxPools = 8;  // the DLL has one; unit tests own a few in turn
extern PoolStates knownPools[kMaxPools];

PoolStates* StatesOfAnother(const FastMemPool& pool);

// The table of a reserved pool; null for a pool the checks do not know.
inline PoolStates* StatesOf(const FastMemPool& pool) {
    if (KORVANE_LIKELY(knownPools[0].pPool == &pool)) return &knownPools[0];
    return StatesOfAnother(pool);
}

bool AttachTable(const FastMemPool& pool, char* base);
bool CommitSlabStates(const FastMemPool& pool, char* slab);
void DetachTable(const FastMemPool& pool);

inline uint8_t* StateOf(const PoolStates& states, const void* block) {
    return states.pStates +
           ((reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(states.pBase)) >>
            kGranuleShift);
}

// Why a release was refused, or what a link points at.
enum Placement : uint32_t {
    kBlockStart = 0,  // the start of a carved block (its state tells more)
    kOutsidePool,
    kUnassignedChunk,
    kUncommittedSlab,
    kNotABlockStart,  // inside a block, or in a slab's left-over bytes
};

// Where `address` lies in the pool, from the chunk tables alone.
inline Placement PlaceAddress(const FastMemPool& pool, const void* address) {
    const uintptr_t offset = PoolOffset(pool, address);
    if (offset >= kPoolBytes)
        return kOutsidePool;  // a pool with states is never in the failed state
    const uint32_t chunk = ChunkOfOffset(offset);
    if (pool.nChunkClass[chunk] == kUnassigned) return kUnassignedChunk;
    const char* cursor = pool.pChunkCursor[chunk];
    if (cursor != nullptr && static_cast<const char*>(address) >= cursor) return kUncommittedSlab;
    if ((offset & ((1u << kGranuleShift) - 1)) != 0) return kNotABlockStart;
    return kBlockStart;
}

// True when `block` is a carved block of class `sizeClass` in state `state`.
inline bool HasState(const FastMemPool& pool, const PoolStates& states, const void* block,
                     uint32_t sizeClass, uint8_t state) {
    return PlaceAddress(pool, block) == kBlockStart && ClassOfBlock(pool, block) == sizeClass &&
           *StateOf(states, block) == state;
}

// Calls visit(block) for every carved block of the class, in address order.
template <class Visit>
void ForEachCarvedBlock(const FastMemPool& pool, uint32_t sizeClass, Visit visit) {
    const uint32_t size = BlockSizeOfClass(sizeClass), perSlab = kSlabBytes / size;
    for (uint32_t c = 0; c < kChunkCount; ++c) {
        if (pool.nChunkClass[c] != sizeClass) continue;
        char* const end = CommittedEnd(pool, c);
        for (char* slab = ChunkStart(pool, c); slab < end; slab += kSlabBytes)
            for (uint32_t j = 0; j < perSlab; ++j) visit(slab + j * size);
    }
}

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_BLOCK_STATES_H
