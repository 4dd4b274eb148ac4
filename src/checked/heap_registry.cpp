// heap_registry.cpp - see heap_registry.h.
#include "checked/heap_registry.h"

#include "module/platform.h"
#include "checked/block_fill.h"
#include "checked/guard_pages.h"
#include "checked/side_arena.h"
#include "checked/spin_lock.h"

namespace korvane::pool::checked {

namespace detail {
// Goes from 0 to 1 at the first failed registration, and nothing in these functions sets it back,
// so one refusal leaves the registry incomplete from then on.
uint32_t heapUnregistered;
HeapRecord* heapTable;
uint32_t heapCapacity;
uint32_t heapCount;
}  // namespace detail

namespace {

// ---- Heap blocks: an open-addressing table ------------------------------
using detail::heapCapacity;
using detail::heapCount;
using detail::HeapRecord;
using detail::heapTable;
using detail::heapUnregistered;

constexpr uint32_t kFirstHeapCapacity = 4096;

// Covers the table pointer, its capacity, its count and the records. The helpers below take no
// lock themselves: their callers hold it.
SpinLock heapLock;

// The mask works as a modulo only because the capacity is a power of two: 4096 slots give the mask
// 0xFFF. The shift drops the low three bits, which are equal for 8-byte aligned blocks.
uint32_t HomeOf(uintptr_t address, uint32_t capacity) {
    return static_cast<uint32_t>((address >> 3) * 0x9E3779B1u) & (capacity - 1);
}

// A record with the same address is overwritten, not duplicated. The probe ends only at that
// address or an empty slot, so the table must have one of them.
void PlaceHeapRecord(HeapRecord* table, uint32_t capacity, const HeapRecord& record) {
    uint32_t i = HomeOf(record.nAddress, capacity);
    while (table[i].nAddress != 0 && table[i].nAddress != record.nAddress)
        i = (i + 1) & (capacity - 1);
    table[i] = record;
}

// Doubles the table (or makes the first). False, with the table unchanged,
// when the memory is refused.
bool GrowHeapTable() {
    const uint32_t capacity = heapCapacity == 0 ? kFirstHeapCapacity : heapCapacity * 2;
    const uint32_t bytes = capacity * sizeof(HeapRecord);
    HeapRecord* table = static_cast<HeapRecord*>(os::ReserveAddressSpace(bytes));
    if (table == nullptr) return false;
    if (!os::CommitReadWrite(table, bytes)) {
        os::ReleaseAddressSpace(table);
        return false;
    }
    // Each record is placed anew, since its home slot depends on the capacity. The fresh pages are
    // not cleared here: they must read as zero to count as empty.
    for (uint32_t i = 0; i < heapCapacity; ++i)
        if (heapTable[i].nAddress != 0) PlaceHeapRecord(table, capacity, heapTable[i]);
    if (heapTable != nullptr) os::ReleaseAddressSpace(heapTable);
    heapTable = table;
    heapCapacity = capacity;
    return true;
}

bool AddHeapRecord(const HeapRecord& record) {
    if (!Lock(heapLock)) {
        NoteRecordLockAbandoned();
        return false;
    }
    bool placed = true;
    // Growth starts past three quarters: with 4096 slots, the 3073rd record doubles the table. A
    // capacity of 0 also lands here and makes the first one. If growth is refused, records are
    // still taken up to 4095, because one slot must stay empty for the probes to end.
    if ((heapCount + 1) * 4 > heapCapacity * 3 && !GrowHeapTable())
        placed = heapCount + 1 < heapCapacity;  // full to the last slot only when growth is refused
    if (placed) {
        PlaceHeapRecord(heapTable, heapCapacity, record);
        ++heapCount;
    }
    Unlock(heapLock);
    return placed;
}

// Linear probing's deletion: later records of the run move back into the
// gap, so that every lookup still finds its record before an empty slot.
void RemoveFromHeapTable(uintptr_t address) {
    if (heapCapacity == 0) return;
    const uint32_t mask = heapCapacity - 1;
    uint32_t i = HomeOf(address, heapCapacity);
    while (heapTable[i].nAddress != 0 && heapTable[i].nAddress != address) i = (i + 1) & mask;
    if (heapTable[i].nAddress == address) {
        uint32_t gap = i;
        for (uint32_t j = (i + 1) & mask; heapTable[j].nAddress != 0; j = (j + 1) & mask) {
            // Both distances are counted backwards from j, and the mask carries them over the
            // table's end. With 8 slots, gap 6 and j 1, a record whose home is 7 has distance 2
            // against 3 and stays; one whose home is 6 has 3 against 3 and moves.
            const uint32_t home = HomeOf(heapTable[j].nAddress, heapCapacity);
            // the record at j may fill the gap when its home is not in (gap, j]
            if (((j - home) & mask) >= ((j - gap) & mask)) {
                heapTable[gap] = heapTable[j];
                gap = j;
            }
        }
        // Only the last gap is emptied; the earlier ones were refilled by the moves.
        heapTable[gap].nAddress = 0;
        --heapCount;
    }
}

}  // namespace

void RemoveHeapRecord(uintptr_t address) {
    if (!Lock(heapLock)) return;  // at exit: the record stays
    RemoveFromHeapTable(address);
    Unlock(heapLock);
}

namespace {

// The pointer holds only while the lock is held: growth releases the table, and a removal may move
// another record into the slot.
HeapRecord* FindHeapRecord(uintptr_t address) {
    if (heapCapacity == 0) return nullptr;
    const uint32_t mask = heapCapacity - 1;
    for (uint32_t i = HomeOf(address, heapCapacity); heapTable[i].nAddress != 0; i = (i + 1) & mask)
        if (heapTable[i].nAddress == address) return &heapTable[i];
    return nullptr;
}

BlockStory StoryOfHeapRecord(const HeapRecord& record) {
    if (record.pStack == nullptr)
        return BlockStory{recordsConfig.bOn ? kNoRecord : kRecordsOff, 0, 0, nullptr, nullptr};
    return BlockStory{record.bReleased ? kReleasedBlock : kLiveBlock, record.nNumber, record.nSize,
                      record.pStack, record.pReleased};
}

// At exit, when the table's lock stayed held by an ended thread.
constexpr HeapView kUnreachable{kHeapUnreachable, BlockStory{kNoRecord, 0, 0, nullptr, nullptr}, 0};

// Returns a copy, so that callers can use it after unlocking.
HeapView ViewOf(const HeapRecord* record) {
    if (record == nullptr)
        return HeapView{kHeapUnknown, BlockStory{kNoRecord, 0, 0, nullptr, nullptr}, 0};
    HeapView view{record->bReleased ? kHeapReleased : kHeapLive, StoryOfHeapRecord(*record),
                  record->nFamily};
    // A story without a stack carries size 0, yet resizing and copying need the requested size
    // with records off too.
    view.story.nSize = record->nSize;
    return view;
}

}  // namespace

bool RegisterHeapBlock(const void* block, uint32_t number, uint32_t size, InternedStack* stack,
                       uint32_t family) {
    if (AddHeapRecord(HeapRecord{reinterpret_cast<uintptr_t>(block), number, size, stack, nullptr,
                                 0, family}))
        return true;
    __atomic_store_n(&heapUnregistered, 1u, __ATOMIC_RELAXED);
    return false;
}

// Lookup and marking share one hold of the lock, so of two racing releases just one sees the block
// live. The other gets kHeapReleased, and the first release's stack is kept.
HeapView MarkHeapReleased(const void* block, InternedStack* released) {
    if (!Lock(heapLock)) return kUnreachable;
    HeapRecord* record = FindHeapRecord(reinterpret_cast<uintptr_t>(block));
    const HeapView view = ViewOf(record);
    if (view.nFound == kHeapLive) {
        record->bReleased = 1;
        record->pReleased = released;
    }
    Unlock(heapLock);
    return view;
}

HeapView LookUpHeapBlock(const void* block) {
    if (!Lock(heapLock)) return kUnreachable;
    const HeapView view = ViewOf(FindHeapRecord(reinterpret_cast<uintptr_t>(block)));
    Unlock(heapLock);
    return view;
}

HeapView TakeHeapRecord(const void* block) {
    if (!Lock(heapLock)) return kUnreachable;
    // Copied before the removal, which may overwrite the slot.
    const HeapView view = ViewOf(FindHeapRecord(reinterpret_cast<uintptr_t>(block)));
    if (view.nFound != kHeapUnknown) RemoveFromHeapTable(reinterpret_cast<uintptr_t>(block));
    Unlock(heapLock);
    return view;
}

bool ResizeHeapRecord(const void* block, uint32_t size) {
    if (!Lock(heapLock)) return false;
    HeapRecord* record = FindHeapRecord(reinterpret_cast<uintptr_t>(block));
    const bool live = record != nullptr && !record->bReleased;
    if (live) record->nSize = size;
    Unlock(heapLock);
    return live;
}

bool HeapRegistryComplete() { return __atomic_load_n(&heapUnregistered, __ATOMIC_RELAXED) == 0; }

// The tries are bounded because a thread that ended at exit may have left the lock held. After
// true, the caller must call ReleaseHeapRecords.
bool ClaimHeapRecords(uint32_t tries) {
    for (uint32_t i = 0; i < tries; ++i) {
        if (TryLock(heapLock)) return true;
        os::YieldTimeSlice();
    }
    return false;
}

void ReleaseHeapRecords() { Unlock(heapLock); }

uint32_t FindHeapOverruns(HeapOverrun* found) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < heapCapacity && count < kOverrunsAtExit; ++i) {
        const HeapRecord& record = heapTable[i];
        if (record.nAddress == 0 || record.bReleased) continue;
        if (IsGuardedAddress(reinterpret_cast<const void*>(record.nAddress)))
            continue;  // no heap guard: their own checks
        const char* block = reinterpret_cast<const char*>(record.nAddress);
        // The guard begins right behind the requested bytes, not at a rounded size: for a request
        // of 100 bytes, at offset 100. This is why a resize in place must update nSize.
        const GuardDamage damage = CheckGuard(block + record.nSize, kHeapGuardBytes);
        if (damage.nChanged != 0)
            found[count++] = HeapOverrun{block, damage, ViewOf(&record).story};
    }
    return count;
}

}  // namespace korvane::pool::checked
