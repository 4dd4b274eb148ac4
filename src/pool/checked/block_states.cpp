// block_states.cpp - the state tables of the pools the checks know.
#include "pool/checked/block_states.h"

#include "module/platform.h"

namespace korvane::pool::checked {
namespace {

// The DLL has one pool; unit tests own a few, one after another.
constexpr uint32_t kMaxPools = 8;
// An entry whose pPool is null is free, which is why EntryFor(nullptr) finds room for a new pool.
PoolStates knownPools[kMaxPools];

PoolStates* EntryFor(const FastMemPool* pool) {
    for (PoolStates& entry : knownPools)
        if (entry.pPool == pool) return &entry;
    return nullptr;
}

PoolStates* EntryOf(const FastMemPool& pool) { return EntryFor(&pool); }

}  // namespace

// The first entry is tried before the search. Null means the pool has no state table.
PoolStates* StatesOf(const FastMemPool& pool) {
    if (knownPools[0].pPool == &pool) return &knownPools[0];
    PoolStates* entry = EntryOf(pool);
    return entry != nullptr && entry->pStates != nullptr ? entry : nullptr;
}

// A pool record that is reserved again has begun a new life: its old table
// describes a reservation that is gone.
bool AttachTable(const FastMemPool& pool, char* base) {
    DetachTable(pool);
    PoolStates* entry = EntryFor(nullptr);
    if (entry == nullptr) return false;
    void* table = os::ReserveAddressSpace(kStateBytes);
    if (table == nullptr) return false;
    entry->pBase = base;
    entry->pStates = static_cast<uint8_t*>(table);
    // Set last, so that the entry cannot be found by its pool before base and table are in place.
    __atomic_store_n(&entry->pPool, &pool, __ATOMIC_RELEASE);
    return true;
}

bool CommitSlabStates(const FastMemPool& pool, char* slab) {
    PoolStates* states = StatesOf(pool);
    // A pool without a table has nothing to commit; false here would make its refill fail.
    if (states == nullptr) return true;
    return os::CommitReadWrite(StateOf(*states, slab), kSlabStateBytes);
}

// Does nothing for an unknown pool, so AttachTable can call it unconditionally.
void DetachTable(const FastMemPool& pool) {
    PoolStates* entry = EntryOf(pool);
    if (entry == nullptr) return;
    if (entry->pStates != nullptr) os::ReleaseAddressSpace(entry->pStates);
    *entry = PoolStates{nullptr, nullptr, nullptr};
}

Placement PlaceAddress(const FastMemPool& pool, const void* address) {
    // Unsigned, so an address below the base wraps to a huge offset and the single comparison with
    // kPoolBytes rejects both sides.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(pool.pPoolBase);
    if (pool.pPoolBase == nullptr || pool.pPoolBase == kFailedPool || offset >= kPoolBytes) return kOutsidePool;
    const uint32_t chunk = offset >> kChunkShift;
    if (pool.nChunkClass[chunk] == kUnassigned) return kUnassignedChunk;
    const char* cursor = pool.pChunkCursor[chunk];
    // Slabs from the cursor on are not handed out yet. A null cursor skips this test, so the whole
    // chunk counts as in use.
    if (cursor != nullptr && static_cast<const char*>(address) >= cursor) return kUncommittedSlab;
    // Tests only the granule, not the class's block size: a granule boundary inside a larger block
    // still passes as kBlockStart.
    if ((offset & ((1u << kGranuleShift) - 1)) != 0) return kNotABlockStart;
    return kBlockStart;
}

// Has no range check, so the address must already be known to lie in the pool, as HasState makes
// sure through PlaceAddress.
uint32_t ChunkClassOf(const FastMemPool& pool, const void* address) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(pool.pPoolBase);
    return pool.nChunkClass[offset >> kChunkShift];
}

// The state byte is read last: for an address outside the pool or in an uncommitted slab, its
// place in the table may not be readable.
bool HasState(const FastMemPool& pool, const PoolStates& states, const void* block, uint32_t sizeClass,
              uint8_t state) {
    if (PlaceAddress(pool, block) != kBlockStart) return false;
    if (ChunkClassOf(pool, block) != sizeClass) return false;
    return *StateOf(states, block) == state;
}

}  // namespace korvane::pool::checked
