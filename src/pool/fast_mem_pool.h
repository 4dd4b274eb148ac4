// fast_mem_pool.h - the pool allocator's data model.
//
// Map of the structures and their roles:
//
//   pool   402,653,184 bytes (384 MiB) of address space, reserved once at
//          the first request of at most 32,768 bytes and never given back.
//   chunk  one of the pool's 96 parts of 4 MiB. Unassigned until a class
//          first needs room; from then on it serves that one size class.
//   slab   64 KiB, the unit of commitment. A chunk's 64 slabs are committed
//          in address order, and each is cut into blocks of its class at
//          once, every block going onto the class's free list.
//   block  what a caller receives. It carries no header: its class is the
//          class of the chunk it lies in. A free block's first word links
//          it to the next block of the same list.
//   page   4 KiB, the unit the utilisation report counts.
//
//   FastMemPool  the whole process-wide state below; a test may own one.
//     pChunkCursor[96]  next uncommitted slab of each chunk; null once the
//                       chunk is full (and for every chunk in the failed
//                       state)
//     nChunkClass[96]   class the chunk serves, kUnassigned until chosen
//     pFreeList[24]     head of each class's free list
//     pPoolBase         null: not reserved; the range's start: reserved;
//                       kFailedPool: the reservation was refused
//     nPoolSpan         bytes of pPoolBase's range that are pool addresses:
//                       kPoolBytes once reserved, else 0, so that one
//                       unsigned compare tells a pool block from anything
//                       else, null included
//     ppLastFreeList, nLastSize  the last-size cache: the free list that
//                       served the last class-path request, and its size
//     nReleaseCount     owner-thread releases into the pool; every 4,096th
//                       moves the deferred list back to the class lists
//     nDeferredLock, pDeferredList  pool blocks released by other threads,
//                       under a spin lock
//     nReserveGuard     makes the reservation happen once (0 idle,
//                       1 reserving, 2 done)
//     nOwnerLeft        1 from the owner thread's end (its detach) until
//                       the next pool request takes the pool as its owner
//
// Only the owner thread writes the chunk, class-list and cache fields, and
// it does so without a lock; see allocator.h for the thread rules.
#ifndef KORVANE_FAST_MEM_POOL_H
#define KORVANE_FAST_MEM_POOL_H

#include <stdint.h>

namespace korvane::pool {

constexpr uint32_t kPoolBytes = 0x18000000;                    // 384 MiB
constexpr uint32_t kChunkBytes = 0x400000;                     // 4 MiB
constexpr uint32_t kSlabBytes = 0x10000;                       // 64 KiB
constexpr uint32_t kPageBytes = 0x1000;                        // 4 KiB
constexpr uint32_t kChunkCount = kPoolBytes / kChunkBytes;     // 96
constexpr uint32_t kSlabsPerChunk = kChunkBytes / kSlabBytes;  // 64
constexpr uint32_t kChunkShift = 22;
constexpr uint32_t kSlabShift = 16;
constexpr uint32_t kClassCount = 24;
constexpr uint32_t kLargestPoolRequest = 32768;
constexpr uint8_t kUnassigned = 0xFF;
constexpr uint32_t kDrainInterval = 4096;

static_assert(kChunkBytes == 1u << kChunkShift,
              "a block's chunk is its offset shifted by kChunkShift");
static_assert(kSlabBytes == 1u << kSlabShift, "a block's slab is its offset shifted by kSlabShift");
static_assert(kChunkCount * kChunkBytes == kPoolBytes && kChunkCount == 96, "96 chunks of 4 MiB");
static_assert(kSlabsPerChunk * kSlabBytes == kChunkBytes, "a chunk is a whole number of slabs");
static_assert((kDrainInterval & (kDrainInterval - 1)) == 0, "the drain cadence is a low-bits test");
static_assert(kChunkCount <= kUnassigned, "a chunk class byte leaves room for the unassigned mark");

// pPoolBase after a refused reservation: never a pool address.
inline char* const kFailedPool = reinterpret_cast<char*>(0xC0000000u);

// pFreeList comes first so that a class's list is a scaled index from the
// record's own address, with no offset to add.
struct FastMemPool {
    void* pFreeList[kClassCount];
    char* pChunkCursor[kChunkCount];
    uint8_t nChunkClass[kChunkCount];
    char* pPoolBase;
    uint32_t nPoolSpan;
    uint32_t nReleaseCount;
    void** ppLastFreeList;
    uint32_t nLastSize;
    uint32_t nDeferredLock;
    void* pDeferredList;
    uint32_t nReserveGuard;
    uint32_t nOwnerLeft;
};

// A free block's link to the next one of its list.
inline void*& NextFree(void* block) { return *static_cast<void**>(block); }

}  // namespace korvane::pool

#endif  // KORVANE_FAST_MEM_POOL_H
