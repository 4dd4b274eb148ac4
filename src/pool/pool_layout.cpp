// pool_layout.cpp - reservation, chunk choice, slab commit and carving.
#include "pool/pool_layout.h"

#include "module/platform.h"
#include "pool/block_checks.h"
#include "pool/size_classes.h"

namespace korvane::pool {

namespace {

const char kReservationFailed[] = "Fast memory manager failed to find contigous memory block\n";

// First chunk, in index order, that already serves the class or is still
// unassigned, and has an uncommitted slab; -1 when there is none.
int FindChunkWithRoom(const FastMemPool& pool, uint32_t sizeClass) {
    for (uint32_t i = 0; i < kChunkCount; ++i) {
        uint8_t owner = pool.nChunkClass[i];
        if ((owner == sizeClass || owner == kUnassigned) && pool.pChunkCursor[i] != nullptr)
            return static_cast<int>(i);
    }
    return -1;
}

// Links the slab's blocks in ascending address order, each becoming the new
// head, so the list runs from the slab's last block down to its first.
void CarveSlab(FastMemPool& pool, uint32_t sizeClass, char* slab) {
    const uint32_t blockSize = BlockSizeOfClass(sizeClass);
    const uint32_t blocks = kSlabBytes / blockSize;
    void* head = pool.pFreeList[sizeClass];
    for (uint32_t j = 0; j < blocks; ++j) {
        char* block = slab + j * blockSize;
        NextFree(block) = head;
        head = block;
    }
    pool.pFreeList[sizeClass] = head;
}

// A range that starts at the failure marker would read as a refused
// reservation, and its blocks would then be handed to free. Such a range is
// kept until another has been reserved, so the platform cannot offer the
// same place again, and is then given back.
char* ReserveAwayFromMarker() {
    char* base = static_cast<char*>(os::ReserveAddressSpace(kPoolBytes));
    if (base != kFailedPool) return base;
    char* other = static_cast<char*>(os::ReserveAddressSpace(kPoolBytes));
    os::ReleaseAddressSpace(base);
    return other == kFailedPool ? nullptr : other;
}

}  // namespace

void ReservePool(FastMemPool& pool) {
    char* base = ReserveAwayFromMarker();
    if (base != nullptr && !hooks::AttachStates(pool, base)) {
        os::ReleaseAddressSpace(base);  // without its state table the range serves nothing
        base = nullptr;
    }
    if (base == nullptr) {
        os::DebugOutput(kReservationFailed);
        for (char*& cursor : pool.pChunkCursor) cursor = nullptr;
        __atomic_store_n(&pool.pPoolBase, kFailedPool, __ATOMIC_RELEASE);
        return;
    }
    for (uint32_t i = 0; i < kChunkCount; ++i) {
        pool.pChunkCursor[i] = base + i * kChunkBytes;
        pool.nChunkClass[i] = kUnassigned;
    }
    __atomic_store_n(&pool.pPoolBase, base, __ATOMIC_RELEASE);
    __atomic_store_n(&pool.nPoolSpan, kPoolBytes, __ATOMIC_RELEASE);
}

bool RefillClass(FastMemPool& pool, uint32_t sizeClass) {
    const int chunk = FindChunkWithRoom(pool, sizeClass);
    if (chunk < 0) return false;
    char* slab = pool.pChunkCursor[chunk];
    // A refused commit must leave the pool as it was: the class is only
    // given the chunk once the slab is really there.
    if (!os::CommitReadWrite(slab, kSlabBytes) || !hooks::PrepareSlab(pool, slab)) return false;
    pool.nChunkClass[chunk] = static_cast<uint8_t>(sizeClass);
    CarveSlab(pool, sizeClass, slab);
    hooks::OnSlabCarved(pool, sizeClass, slab);
    char* next = slab + kSlabBytes;
    char* chunkEnd = ChunkStart(pool, static_cast<uint32_t>(chunk) + 1);
    pool.pChunkCursor[chunk] = next == chunkEnd ? nullptr : next;
    return true;
}

}  // namespace korvane::pool
