// block_states.cpp - the state tables of the pools the checks know.
#include "checked/block_states.h"

#include "module/platform.h"

namespace korvane::pool::checked {

PoolStates knownPools[kMaxPools];

namespace {

PoolStates* EntryFor(const FastMemPool* pool) {
    for (PoolStates& entry : knownPools)
        if (entry.pPool == pool) return &entry;
    return nullptr;
}

PoolStates* EntryOf(const FastMemPool& pool) { return EntryFor(&pool); }

}  // namespace

PoolStates* StatesOfAnother(const FastMemPool& pool) {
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
    __atomic_store_n(&entry->pPool, &pool, __ATOMIC_RELEASE);
    return true;
}

bool CommitSlabStates(const FastMemPool& pool, char* slab) {
    PoolStates* states = StatesOf(pool);
    if (states == nullptr) return true;
    return os::CommitReadWrite(StateOf(*states, slab), kSlabStateBytes);
}

void DetachTable(const FastMemPool& pool) {
    PoolStates* entry = EntryOf(pool);
    if (entry == nullptr) return;
    if (entry->pStates != nullptr) os::ReleaseAddressSpace(entry->pStates);
    *entry = PoolStates{nullptr, nullptr, nullptr};
}

}  // namespace korvane::pool::checked
