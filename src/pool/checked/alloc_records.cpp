// alloc_records.cpp - see alloc_records.h.
#include "pool/checked/alloc_records.h"

#include "module/platform.h"
#include "pool/checked/block_states.h"
#include "pool/checked/leak_report.h"
#include "pool/fast_mem_pool.h"
#include "pool/pool_layout.h"
#include "pool/process_pool.h"
#include "symbols/frame_chain.h"
#include "symbols/handler_lock.h"

namespace korvane::pool::checked {

// The zeroes switch things off: block numbers start at 1, so a break number of 0 matches no first
// block, and the empty skip range from 0 to 0 leaves out no frame.
RecordsConfig recordsConfig = {true, kDefaultStackFrames, 0, 0, 0};
void (*prepareSymbols)();

namespace detail {
// Chain heads, picked by the low bits of the hash. Stacks are only ever put in front and none is
// unlinked while recording, which is why readers may walk a chain without the lock.
InternedStack* stackBuckets[kStackBuckets];
}

namespace {

// `step` must be a power of two, or the mask is wrong: RoundUp(13, 8) is 20 & ~7 = 16.
uint32_t RoundUp(uint32_t bytes, uint32_t step) { return (bytes + step - 1) & ~(step - 1); }

using detail::kStackBuckets;
using detail::stackBuckets;

// ---- Locks --------------------------------------------------------------
struct SpinLock {
    volatile uint32_t nHeld;
};

// The exchange returns the old value, so 0 means this thread took the lock. It is not recursive: a
// holder that calls Lock again spins forever.
void Lock(SpinLock& lock) {
    while (os::AtomicExchange(&lock.nHeld, 1) != 0) os::YieldTimeSlice();
}
bool TryLock(SpinLock& lock) { return os::AtomicExchange(&lock.nHeld, 1) == 0; }
// The release store makes everything written under the lock visible to the next holder.
void Unlock(SpinLock& lock) { __atomic_store_n(&lock.nHeld, 0u, __ATOMIC_RELEASE); }

// ---- Side memory --------------------------------------------------------
Arena sideArena;
SpinLock arenaLock;

// AddStack calls this while it holds internLock, so the order is internLock, then arenaLock;
// nothing may take them the other way round. What is taken here is never given back.
void* TakeSideMemory(uint32_t bytes) {
    Lock(arenaLock);
    void* block = TakeFromArena(sideArena, bytes);
    Unlock(arenaLock);
    return block;
}

// Incremented before use, so the first block is number 1 and 0 stays free to mean "no live block"
// in a slot.
uint32_t lastNumber;
uint32_t unrecorded;

void CountUnrecorded() { __atomic_add_fetch(&unrecorded, 1u, __ATOMIC_RELAXED); }

// ---- Interned stacks ----------------------------------------------------
SpinLock internLock;

// The thread is part of the seed, so the same calls on two threads give two stacks. The last shift
// folds high bits into the low ones, which choose the bucket.
uint32_t HashStack(uint32_t thread, const uint32_t* frames, uint32_t count) {
    uint32_t hash = 0x811C9DC5u ^ thread;
    for (uint32_t i = 0; i < count; ++i) hash = (hash ^ frames[i]) * 0x01000193u;
    return hash ^ (hash >> 15);
}

bool SameStack(const InternedStack& stack, uint32_t hash, uint32_t thread, const uint32_t* frames,
               uint32_t count) {
    if (stack.nHash != hash || stack.nThread != thread || stack.nFrames != count) return false;
    const uint32_t* kept = stack.Frames();
    for (uint32_t i = 0; i < count; ++i)
        if (kept[i] != frames[i]) return false;
    return true;
}

// Called both with and without internLock. The acquire loads pair with AddStack's release store,
// so a stack that is reached has its frames filled in.
InternedStack* FindOnChain(InternedStack* stack, uint32_t hash, uint32_t thread, const uint32_t* frames,
                           uint32_t count) {
    for (; stack != nullptr; stack = __atomic_load_n(&stack->pNext, __ATOMIC_ACQUIRE))
        if (SameStack(*stack, hash, thread, frames, count)) return stack;
    return nullptr;
}

__attribute__((noinline)) InternedStack* AddStack(uint32_t hash, uint32_t thread, const uint32_t* frames,
                                                  uint32_t count) {
    InternedStack** bucket = &stackBuckets[hash & (kStackBuckets - 1)];
    Lock(internLock);
    // Searched again under the lock: another thread may have added the same stack since
    // InternStack's search missed it, and a duplicate would split one call stack into two groups.
    InternedStack* stack = FindOnChain(*bucket, hash, thread, frames, count);
    if (stack == nullptr) {
        stack = static_cast<InternedStack*>(TakeSideMemory(sizeof(InternedStack) + count * sizeof(uint32_t)));
        if (stack != nullptr) {
            *stack = InternedStack{*bucket, hash, thread, count, StackTally{}};
            for (uint32_t i = 0; i < count; ++i) stack->Frames()[i] = frames[i];
            // Published last. Stored any earlier, a reader without the lock could compare frames
            // not yet copied.
            __atomic_store_n(bucket, stack, __ATOMIC_RELEASE);
        }
    }
    Unlock(internLock);
    return stack;
}

// A stack seen before is found without a lock; only a miss goes on to AddStack. Null means the
// side memory was refused.
InternedStack* InternStack(uint32_t thread, const uint32_t* frames, uint32_t count) {
    const uint32_t hash = HashStack(thread, frames, count);
    InternedStack* head = __atomic_load_n(&stackBuckets[hash & (kStackBuckets - 1)], __ATOMIC_ACQUIRE);
    if (InternedStack* found = FindOnChain(head, hash, thread, frames, count)) return found;
    return AddStack(hash, thread, frames, count);
}

// ---- Pool blocks: one slot a block, per slab ----------------------------
struct SlotRecord {
    uint32_t nNumber;  // 0: no live block
    uint32_t nSize;
    InternedStack* pStack;
};

constexpr uint32_t kSlabShift = 16;
constexpr uint32_t kSlabCount = kPoolBytes >> kSlabShift;
// One array per slab, made when the first block of that slab is recorded; null means nothing there
// was ever recorded.
SlotRecord* slabSlots[kSlabCount];

// An offset inside a slab divided by the block size: one multiply, exact
// for offsets below 2^16 and sizes up to 2^15.
uint32_t SlotIndex(uint32_t offsetInSlab, uint32_t size) {
    // For size 48 the reciprocal is 89478486. Offset 96 times that, shifted right by 32, gives 2,
    // and offset 95 gives 1, as the division would. The +1 rounds up, without which exact
    // multiples could come out one too low.
    const uint32_t reciprocal = 0xFFFFFFFFu / size + 1;
    return static_cast<uint32_t>((static_cast<uint64_t>(offsetInSlab) * reciprocal) >> 32);
}

__attribute__((noinline)) SlotRecord* MakeSlabSlots(uint32_t slab, uint32_t size) {
    SlotRecord* slots = static_cast<SlotRecord*>(TakeSideMemory((kSlabBytes / size) * sizeof(SlotRecord)));
    slabSlots[slab] = slots;  // zero-filled: fresh commits
    return slots;
}

// The slot of a block start in the process pool; null when `block` is not
// the start of a block, or its slab has no slots (and `make` is false, or
// they could not be made).
SlotRecord* SlotOf(const void* block, bool make) {
    // The caller has to know that the address lies in the pool and in a chunk with a class;
    // neither is tested here.
    const uint32_t offset = static_cast<uint32_t>(PoolOffset(processPool, block));
    const uint32_t size = BlockSizeOfClass(processPool.nChunkClass[offset >> kChunkShift]);
    const uint32_t slab = offset >> kSlabShift, inSlab = offset & (kSlabBytes - 1);
    const uint32_t index = SlotIndex(inSlab, size);
    // The index was rounded down, so multiplying back gives the offset only for a block start.
    // With size 48, offset 100 gives index 2, and 96 is not 100.
    if (index * size != inSlab) return nullptr;
    SlotRecord* slots = slabSlots[slab];
    if (slots == nullptr) {
        if (!make) return nullptr;
        slots = MakeSlabSlots(slab, size);
        if (slots == nullptr) return nullptr;
    }
    return &slots[index];
}

// ---- Heap blocks: an open-addressing table ------------------------------
struct HeapRecord {
    uintptr_t nAddress;  // 0: empty
    uint32_t nNumber;
    uint32_t nSize;
    InternedStack* pStack;
};

// Must be a power of two, as must each doubling of it, because probes wrap with capacity - 1 as a
// mask.
constexpr uint32_t kFirstHeapCapacity = 4096;

HeapRecord* heapTable;
uint32_t heapCapacity;  // a power of two
uint32_t heapCount;
SpinLock heapLock;

// The shift drops the low three bits, which do not vary between blocks aligned to 8 bytes.
uint32_t HomeOf(uintptr_t address, uint32_t capacity) {
    return static_cast<uint32_t>((address >> 3) * 0x9E3779B1u) & (capacity - 1);
}

// Needs an empty slot or a record of the same address in the table, or the probe never ends. A
// record with the same address is overwritten.
void PlaceHeapRecord(HeapRecord* table, uint32_t capacity, const HeapRecord& record) {
    uint32_t i = HomeOf(record.nAddress, capacity);
    while (table[i].nAddress != 0 && table[i].nAddress != record.nAddress) i = (i + 1) & (capacity - 1);
    table[i] = record;
}

// Doubles the table (or makes the first). False, with the table unchanged,
// when the memory is refused.
bool GrowHeapTable() {
    // Call with heapLock held. A record's home depends on the capacity, so each one is placed anew
    // rather than copied across, and the old table goes only once the new one is complete.
    const uint32_t capacity = heapCapacity == 0 ? kFirstHeapCapacity : heapCapacity * 2;
    const uint32_t bytes = capacity * sizeof(HeapRecord);
    HeapRecord* table = static_cast<HeapRecord*>(os::ReserveAddressSpace(bytes));
    if (table == nullptr) return false;
    if (!os::CommitReadWrite(table, bytes)) {
        os::ReleaseAddressSpace(table);
        return false;
    }
    for (uint32_t i = 0; i < heapCapacity; ++i)
        if (heapTable[i].nAddress != 0) PlaceHeapRecord(table, capacity, heapTable[i]);
    if (heapTable != nullptr) os::ReleaseAddressSpace(heapTable);
    heapTable = table;
    heapCapacity = capacity;
    return true;
}

bool AddHeapRecord(const HeapRecord& record) {
    Lock(heapLock);
    bool placed = true;
    // Grows beyond three quarters: with 4096 slots the 3073rd record does it (12292 > 12288). With
    // no table yet, 4 > 0 makes the first. If growth is refused, a record is still placed as long
    // as one slot stays empty, since probes stop at an empty slot.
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
        // Example with 8 slots: A (home 2) at 2, B (home 3) at 3, C (home 2) at 4. Removing A
        // leaves the gap at 2. B stays, as 0 >= 1 fails; C moves to 2, as 2 >= 2 holds, and the
        // gap becomes 4, which is then emptied.
        for (uint32_t j = (i + 1) & mask; heapTable[j].nAddress != 0; j = (j + 1) & mask) {
            const uint32_t home = HomeOf(heapTable[j].nAddress, heapCapacity);
            // the record at j may fill the gap when its home is not in (gap, j]
            if (((j - home) & mask) >= ((j - gap) & mask)) {
                heapTable[gap] = heapTable[j];
                gap = j;
            }
        }
        heapTable[gap].nAddress = 0;
        --heapCount;
    }
}

void RemoveHeapRecord(uintptr_t address) {
    Lock(heapLock);
    RemoveFromHeapTable(address);
    Unlock(heapLock);
}

// ---- The breakpoint and the symbols --------------------------------------
uint32_t symbolsPrepared;  // 0: not yet; 1: done (or being done)

void PrepareSymbolsOnce() {
    if (prepareSymbols == nullptr || __atomic_load_n(&symbolsPrepared, __ATOMIC_RELAXED) != 0) return;
    // Returns before the flag is set, so a later record tries again once the loader and the
    // handler lock are out of the way.
    if (os::InsideLoader() || symbols::HandlerLockHeldHere()) return;
    // The exchange lets one thread through. The flag is set before the call, so blocks recorded
    // while the symbols are being prepared do not start it again.
    if (os::AtomicExchange(&symbolsPrepared, 1) != 0) return;
    prepareSymbols();
}

bool IsOwnFrame(uint32_t address) {
    return address >= recordsConfig.nSkipLow && address < recordsConfig.nSkipHigh;
}

}  // namespace

// Takes no lock: callers sharing an arena must serialise, as TakeSideMemory does. Blocks are
// aligned to 8 bytes and cannot be freed singly.
void* TakeFromArena(Arena& arena, uint32_t bytes) {
    bytes = RoundUp(bytes, 8);
    // An arena of null pointers has 0 bytes left, so the first call makes the reservation here.
    if (static_cast<uint32_t>(arena.pEnd - arena.pCursor) < bytes) {
        if (bytes > kArenaReservation) return nullptr;
        char* fresh = static_cast<char*>(os::ReserveAddressSpace(kArenaReservation));
        if (fresh == nullptr) return nullptr;
        arena = Arena{fresh, fresh, fresh + kArenaReservation};  // the old one's tail stays unused
    }
    char* block = arena.pCursor;
    if (block + bytes > arena.pCommitted) {
        const uint32_t more = RoundUp(static_cast<uint32_t>(block + bytes - arena.pCommitted), kCommitStep);
        // On refusal the cursor has not moved, so a later call can try the same commit again.
        if (!os::CommitReadWrite(arena.pCommitted, more)) return nullptr;
        arena.pCommitted += more;
    }
    arena.pCursor = block + bytes;
    return block;
}

// The number is used up even when no record can be made, so HandedOutBlocks counts those blocks as
// well. A record that fails is only counted; the block itself is unaffected.
void RecordBlock(void* block, uint32_t size, const void* frame) {
    if (block == nullptr) return;
    const uint32_t number = __atomic_add_fetch(&lastNumber, 1u, __ATOMIC_RELAXED);
    uint32_t frames[kMaxStackFrames];
    // nStackFrames must not exceed kMaxStackFrames, the size of the array being filled.
    const uint32_t count = symbols::CollectFrameChain(static_cast<const symbols::ChainRecord*>(frame), frames,
                                                      recordsConfig.nStackFrames, IsOwnFrame);
    if (__builtin_expect(symbolsPrepared == 0, 0)) PrepareSymbolsOnce();
    if (__builtin_expect(number == recordsConfig.nBreakNumber, 0)) ReportBreakNumber(number, size);
    InternedStack* stack = InternStack(os::CurrentThreadId(), frames, count);
    if (stack == nullptr) return CountUnrecorded();
    if (IsPoolAddress(processPool, block)) {
        SlotRecord* slot = SlotOf(block, true);
        if (slot == nullptr) return CountUnrecorded();
        *slot = SlotRecord{number, size, stack};
        return;
    }
    if (!AddHeapRecord(HeapRecord{reinterpret_cast<uintptr_t>(block), number, size, stack})) CountUnrecorded();
}

void ForgetBlock(void* block) {
    if (block == nullptr) return;
    if (IsPoolAddress(processPool, block)) {
        // Tested before SlotOf, which looks up the chunk's class without checking that there is
        // one.
        if (PlaceAddress(processPool, block) != kBlockStart) return;  // an invalid delete, reported by the checks
        // Clearing the number is enough to end the record; size and stack stay until the slot is
        // reused. No slots are made just to forget a block.
        if (SlotRecord* slot = SlotOf(block, false)) __atomic_store_n(&slot->nNumber, 0u, __ATOMIC_RELAXED);
        return;
    }
    RemoveHeapRecord(reinterpret_cast<uintptr_t>(block));
}

uint32_t UnrecordedBlocks() { return __atomic_load_n(&unrecorded, __ATOMIC_RELAXED); }
uint32_t HandedOutBlocks() { return __atomic_load_n(&lastNumber, __ATOMIC_RELAXED); }

// For the report, which must not wait without end on a lock whose holder may be gone. After true,
// the caller owes a ReleaseHeapRecords; until then, adding or removing a heap record spins.
bool ClaimHeapRecords(uint32_t tries) {
    for (uint32_t i = 0; i < tries; ++i) {
        if (TryLock(heapLock)) return true;
        os::YieldTimeSlice();
    }
    return false;
}

void ReleaseHeapRecords() { Unlock(heapLock); }

namespace {

void Tally(InternedStack& stack, uint32_t number, uint32_t size, const void* block) {
    StackTally& tally = stack.tally;
    // Tables are not walked in allocation order, so both ends are compared: numbers 7, 3, 9 give
    // first 3 and last 9, with the address and size of block 3.
    if (tally.nBlocks == 0 || number < tally.nFirstNumber) {
        tally.nFirstNumber = number;
        tally.pFirstBlock = block;
        tally.nFirstSize = size;
    }
    if (number > tally.nLastNumber) tally.nLastNumber = number;
    ++tally.nBlocks;
    tally.nBytes += size;
}

}  // namespace

// Old tallies are cleared first, so it can run more than once. Pass true only while holding the
// heap records through ClaimHeapRecords, or the table may be replaced during the walk.
void TallyLiveRecords(bool withHeapRecords) {
    ForEachStack([](InternedStack& stack) { stack.tally = StackTally{}; });
    for (uint32_t slab = 0; slab < kSlabCount; ++slab) {
        const SlotRecord* slots = slabSlots[slab];
        if (slots == nullptr) continue;
        const uint32_t size = BlockSizeOfClass(processPool.nChunkClass[slab / kSlabsPerChunk]);
        const char* start = processPool.pPoolBase + (slab << kSlabShift);
        for (uint32_t i = 0; i < kSlabBytes / size; ++i)
            if (slots[i].nNumber != 0) Tally(*slots[i].pStack, slots[i].nNumber, slots[i].nSize, start + i * size);
    }
    if (!withHeapRecords) return;
    for (uint32_t i = 0; i < heapCapacity; ++i) {
        const HeapRecord& record = heapTable[i];
        if (record.nAddress != 0)
            Tally(*record.pStack, record.nNumber, record.nSize, reinterpret_cast<const void*>(record.nAddress));
    }
}

// Stacks and the records pointing at them are dropped together. The heap table keeps its capacity,
// and the side memory stays taken.
void ResetRecordsForTest() {
    for (InternedStack*& head : stackBuckets) head = nullptr;
    for (SlotRecord*& slots : slabSlots) slots = nullptr;
    for (uint32_t i = 0; i < heapCapacity; ++i) heapTable[i].nAddress = 0;
    heapCount = 0;
    lastNumber = 0;
    unrecorded = 0;
}

}  // namespace korvane::pool::checked
