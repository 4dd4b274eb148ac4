// alloc_records.cpp - see alloc_records.h.
#include "checked/alloc_records.h"

#include "module/compiler.h"
#include "module/platform.h"
#include "checked/block_fill.h"
#include "checked/block_states.h"
#include "checked/heap_checks.h"
#include "checked/heap_registry.h"
#include "checked/heap_watch.h"
#include "checked/misuse_report.h"
#include "checked/leak_report.h"
#include "checked/side_arena.h"
#include "checked/stack_depot.h"
#include "pool/fast_mem_pool.h"
#include "pool/pool_layout.h"
#include "pool/process_pool.h"
#include "pool/size_classes.h"
#include "symbols/frame_chain.h"
#include "symbols/handler_lock.h"

namespace korvane::pool::checked {

RecordsConfig recordsConfig = {true, kDefaultStackFrames, 0, 0, 0};
void (*prepareSymbols)();

namespace {

using detail::heapCapacity;
using detail::heapCount;
using detail::HeapRecord;
using detail::heapTable;
using detail::heapUnregistered;
using detail::RecentSlot;
using detail::recentStacks;
using detail::stackBuckets;

uint32_t lastNumber;
uint32_t unrecorded;

void CountUnrecorded() {
    if (__atomic_load_n(&recordLockAbandoned, __ATOMIC_RELAXED)) return;
    __atomic_add_fetch(&unrecorded, 1u, __ATOMIC_RELAXED);
}

// ---- Pool blocks: one slot a block, per slab ----------------------------
// nSizeOrRelease holds the requested size while the block is live, and
// kArrayBit when new[] made it: a recorded request asked for one byte of
// slack, so its size is below 32,768 and bit 15 is free. Once released, it
// holds its release's interned stack, or kReleasedWithoutStack: an address
// of 64 KiB or more (Windows never maps the lowest 64 KiB), so any word below
// kLiveWords is a live record's. A record is written stack
// first and published by its number, last: a thread that ExitProcess ends
// half-way leaves at worst a number without a stack, which no reader takes
// for a live record.
struct SlotRecord {
    uint32_t nNumber;  // 0: no record
    uint32_t nSizeOrRelease;
    InternedStack* pStack;
};

constexpr uint32_t kReleasedWithoutStack = 0xFFFFFFFFu;
constexpr uint32_t kArrayShift = 15;
constexpr uint32_t kArrayBit = 1u << kArrayShift;
constexpr uint32_t kLiveWords = 1u << 16;
static_assert(kLargestPoolRequest - 1 < kArrayBit, "a recorded pool request leaves bit 15 free");

bool IsLive(const SlotRecord& slot) {
    return slot.nNumber != 0 && slot.nSizeOrRelease < kLiveWords && slot.pStack != nullptr;
}

uint32_t LiveSize(const SlotRecord& slot) { return slot.nSizeOrRelease & (kArrayBit - 1); }

uint32_t ReleaseMark(const InternedStack* stack) {
    return stack != nullptr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack))
                            : kReleasedWithoutStack;
}

constexpr uint32_t kSlabCount = kPoolBytes >> kSlabShift;
SlotRecord* slabSlots[kSlabCount];

// An offset inside a slab divided by the block size is one multiply by the
// class's reciprocal, exact for offsets below 2^16 and sizes up to 2^15;
// each is set before its class's first slots are, never changed after.
uint32_t slotReciprocal[kClassCount];

uint32_t SlotIndex(uint32_t offsetInSlab, uint32_t sizeClass) {
    return static_cast<uint32_t>(
        (static_cast<uint64_t>(offsetInSlab) * slotReciprocal[sizeClass]) >> 32);
}

KORVANE_NOINLINE SlotRecord* MakeSlabSlots(uint32_t slab, uint32_t sizeClass) {
    const uint32_t size = BlockSizeOfClass(sizeClass);
    slotReciprocal[sizeClass] = 0xFFFFFFFFu / size + 1;
    SlotRecord* slots =
        static_cast<SlotRecord*>(TakeSideMemory((kSlabBytes / size) * sizeof(SlotRecord)));
    slabSlots[slab] = slots;  // zero-filled: fresh commits
    return slots;
}

// The slot of a block start in the process pool; null when `block` is not
// the start of a block, or its slab has no slots (and `make` is false, or
// they could not be made).
KORVANE_ALWAYS_INLINE SlotRecord* SlotOf(const void* block, bool make,
                                         uint32_t* blockSize = nullptr) {
    const uint32_t offset = static_cast<uint32_t>(PoolOffset(processPool, block));
    const uint32_t sizeClass = ClassAtOffset(processPool, offset);
    const uint32_t size = BlockSizeOfClass(sizeClass);
    if (blockSize != nullptr) *blockSize = size;
    const uint32_t slab = offset >> kSlabShift, inSlab = offset & (kSlabBytes - 1);
    SlotRecord* slots = slabSlots[slab];
    if (slots == nullptr) {
        if (!make) return nullptr;
        slots = MakeSlabSlots(slab, sizeClass);
        if (slots == nullptr) return nullptr;
    }
    const uint32_t index = SlotIndex(inSlab, sizeClass);
    if (index * size != inSlab) return nullptr;
    return &slots[index];
}

// ---- The breakpoint and the symbols --------------------------------------
uint32_t symbolsPrepared;  // 0: not yet; 1: done (or being done)

void PrepareSymbolsOnce() {
    if (prepareSymbols == nullptr || __atomic_load_n(&symbolsPrepared, __ATOMIC_RELAXED) != 0)
        return;
    if (os::InsideLoader() || symbols::HandlerLockHeldHere()) return;
    if (os::AtomicExchange(&symbolsPrepared, 1) != 0) return;
    prepareSymbols();
}

// Inline in the operators' two pool hooks: each call saved counts there.
// The caller's stack, interned with this thread's id. A repeated call site
// finds its stack in the recent ones and is compared with it as the walk
// goes: no store, no hash, no chain lookup.
KORVANE_ALWAYS_INLINE InternedStack* WalkAndIntern(const void* frame) {
    const uint32_t thread = os::CurrentThreadId();
    InternedStack* recent = nullptr;
    const auto expectRecent = [thread, &recent](uint32_t innermost) {
        recent = __atomic_load_n(RecentSlot(innermost), __ATOMIC_RELAXED);
        if (recent == nullptr || recent->nThread != thread)
            return symbols::ExpectedFrames{nullptr, 0};
        return symbols::ExpectedFrames{recent->Frames(), recent->nFrames};
    };
    uint32_t frames[kMaxStackFrames];
    uint32_t count;
    if (symbols::MatchFrameChain(static_cast<const symbols::ChainRecord*>(frame), frames,
                                 recordsConfig.nStackFrames, OwnFrameTest(), expectRecent, &count))
        return recent;
    if (count == 0) return InternStack(thread, nullptr, 0);  // the one empty stack
    InternedStack* stack = InternStack(thread, frames, count);
    if (stack != nullptr) __atomic_store_n(RecentSlot(frames[0]), stack, __ATOMIC_RELAXED);
    return stack;
}

KORVANE_ALWAYS_INLINE uint32_t NumberAndStack(uint32_t size, const void* frame,
                                              InternedStack** stack) {
    const uint32_t number = __atomic_add_fetch(&lastNumber, 1u, __ATOMIC_RELAXED);
    if (KORVANE_UNLIKELY(symbolsPrepared == 0)) PrepareSymbolsOnce();
    if (KORVANE_UNLIKELY(number == recordsConfig.nBreakNumber)) ReportBreakNumber(number, size);
    *stack = WalkAndIntern(frame);
    return number;
}

// The pool block's slot, filled; null when no record could be made.
KORVANE_ALWAYS_INLINE SlotRecord* RecordInSlot(void* block, uint32_t size, uint32_t form,
                                               const void* frame, uint32_t* blockSize) {
    InternedStack* stack;
    const uint32_t number = NumberAndStack(size, frame, &stack);
    SlotRecord* slot = stack != nullptr ? SlotOf(block, true, blockSize) : nullptr;
    if (slot == nullptr) {
        CountUnrecorded();
        return nullptr;
    }
    slot->pStack = stack;
    slot->nSizeOrRelease = size | form << kArrayShift;
    __atomic_store_n(&slot->nNumber, number, __ATOMIC_RELEASE);
    return slot;
}

}  // namespace

InternedStack* CallerStack(const void* frame) { return WalkAndIntern(frame); }

uint32_t TakeAllocationNumber(uint32_t size, const void* frame, InternedStack** stack) {
    return NumberAndStack(size, frame, stack);
}

namespace {

// A request of 0 bytes is served as 1: its guard starts there.
void CheckSlack(void* block, uint32_t size, uint32_t blockSize) {
    const uint32_t guardStart = size != 0 ? size : 1;
    GuardDamage damage = CheckGuard(static_cast<char*>(block) + guardStart, blockSize - guardStart);
    if (KORVANE_LIKELY(damage.nChanged == 0)) return;
    damage.nFirst += guardStart - size;
    ReportWritePastEnd(block, size, static_cast<int>(ClassOfBlock(processPool, block)), blockSize,
                       damage, PoolBlockStory(block));
}

}  // namespace

void RecordBlock(void* block, uint32_t size, const void* frame, uint32_t family) {
    if (block == nullptr) return;
    if (IsPoolAddress(processPool, block)) return RecordPoolBlock(block, size, frame);
    InternedStack* stack;
    const uint32_t number = TakeAllocationNumber(size, frame, &stack);
    const bool registered = RegisterHeapBlock(block, number, size, stack, family);
    if (stack == nullptr || !registered) CountUnrecorded();
}

namespace {

// The guard behind the request was filled as the block was taken (OnTake).
// One copy a form, each with its form a constant: no argument more, no
// register more on the hot path.
template <uint32_t form>
KORVANE_ALWAYS_INLINE void RecordInForm(void* block, uint32_t size, const void* frame) {
    if (KORVANE_UNLIKELY(CalledFromLibrary(frame))) return ForgetBlock(block);
    uint32_t blockSize = 0;
    RecordInSlot(block, size, form, frame, &blockSize);
}

// Named with the block's story while it is still live; the release goes on,
// as both forms release a pool block alike.
KORVANE_COLD void ReportPoolMismatch(const void* block, uint32_t form) {
    ReportMismatch(block, FamilyOf(form != 0 ? kFromNew : kFromNewArray, 0),
                   form != 0 ? "delete[]" : "delete", PoolBlockStory(block));
}

template <uint32_t form>
KORVANE_ALWAYS_INLINE void ReleaseInForm(void* block, const void* frame) {
    if (PlaceAddress(processPool, block) != kBlockStart)
        return;  // an invalid delete, reported by the checks
    uint32_t blockSize;
    SlotRecord* slot = SlotOf(block, false, &blockSize);
    if (slot == nullptr) return;
    // A block released long after it was handed out has its slot and its
    // guard's end out of the caches: their loads start here and the walk
    // (the stack, in the first-level cache) runs while they come.
    // Releases the checks refuse, and the library's own blocks, walk too.
    __builtin_prefetch(slot, 1);
    __builtin_prefetch(static_cast<const char*>(block) + blockSize - 4);
    InternedStack* released = WalkAndIntern(frame);
    // A live record of this form in one compare, which IsLive's test of
    // the word joins: anything else is rare.
    const uint32_t word = slot->nSizeOrRelease;
    if (KORVANE_UNLIKELY(word - (form << kArrayShift) >= kArrayBit || slot->nNumber == 0 ||
                         slot->pStack == nullptr)) {
        if (!IsLive(*slot)) return;  // not handed out: the checks report it
        ReportPoolMismatch(block, form);
    }
    const uint32_t size = word & (kArrayBit - 1);
    if (size < blockSize) CheckSlack(block, size, blockSize);
    slot->nSizeOrRelease = ReleaseMark(released);
}

}  // namespace

void RecordPoolBlock(void* block, uint32_t size, const void* frame) {
    RecordInForm<0>(block, size, frame);
}
void RecordPoolArrayBlock(void* block, uint32_t size, const void* frame) {
    RecordInForm<1>(block, size, frame);
}
void ReleasePoolRecord(void* block, const void* frame) { ReleaseInForm<0>(block, frame); }
void ReleasePoolArrayRecord(void* block, const void* frame) { ReleaseInForm<1>(block, frame); }

BlockStory PoolBlockStory(const void* block) {
    if (!recordsConfig.bOn) return BlockStory{kRecordsOff, 0, 0, nullptr, nullptr};
    const SlotRecord* slot =
        PlaceAddress(processPool, block) == kBlockStart ? SlotOf(block, false) : nullptr;
    if (slot == nullptr || slot->nNumber == 0 || slot->pStack == nullptr)
        return BlockStory{kNoRecord, 0, 0, nullptr, nullptr};
    if (IsLive(*slot))
        return BlockStory{kLiveBlock, slot->nNumber, LiveSize(*slot), slot->pStack, nullptr};
    const InternedStack* released =
        slot->nSizeOrRelease == kReleasedWithoutStack
            ? nullptr
            : reinterpret_cast<const InternedStack*>(slot->nSizeOrRelease);
    return BlockStory{kReleasedBlock, slot->nNumber, 0, slot->pStack, released};
}

uint32_t PoolBlockKind(const void* block) {
    const SlotRecord* slot =
        PlaceAddress(processPool, block) == kBlockStart ? SlotOf(block, false) : nullptr;
    return slot != nullptr && IsLive(*slot) && (slot->nSizeOrRelease & kArrayBit) != 0
               ? kFromNewArray
               : kFromNew;
}

void ForgetBlock(void* block) {
    if (block == nullptr) return;
    if (IsPoolAddress(processPool, block)) {
        if (PlaceAddress(processPool, block) != kBlockStart)
            return;  // an invalid delete, reported by the checks
        if (SlotRecord* slot = SlotOf(block, false))
            __atomic_store_n(&slot->nNumber, 0u, __ATOMIC_RELAXED);
        return;
    }
    RemoveHeapRecord(reinterpret_cast<uintptr_t>(block));
}

uint32_t UnrecordedBlocks() { return __atomic_load_n(&unrecorded, __ATOMIC_RELAXED); }
uint32_t HandedOutBlocks() { return __atomic_load_n(&lastNumber, __ATOMIC_RELAXED); }

namespace {

void Tally(InternedStack& stack, uint32_t number, uint32_t size, const void* block) {
    StackTally& tally = stack.tally;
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

void TallyLiveRecords(bool withHeapRecords) {
    ForEachStack([](InternedStack& stack) { stack.tally = StackTally{}; });
    for (uint32_t slab = 0; slab < kSlabCount; ++slab) {
        const SlotRecord* slots = slabSlots[slab];
        if (slots == nullptr) continue;
        const char* start = PoolAddressAt(processPool, slab << kSlabShift);
        const uint32_t size = BlockSizeOfClass(ClassOfBlock(processPool, start));
        for (uint32_t i = 0; i < kSlabBytes / size; ++i)
            if (IsLive(slots[i]))
                Tally(*slots[i].pStack, slots[i].nNumber, LiveSize(slots[i]), start + i * size);
    }
    if (!withHeapRecords) return;
    for (uint32_t i = 0; i < heapCapacity; ++i) {
        const HeapRecord& record = heapTable[i];
        if (record.nAddress != 0 && record.pStack != nullptr && !record.bReleased) {
            Tally(*record.pStack, record.nNumber, record.nSize,
                  reinterpret_cast<const void*>(record.nAddress));
            if (record.nFamily >= kWatchedFamilies) record.pStack->tally.bWatched = true;
        }
    }
}

namespace {

void CheckSlabGuards(uint32_t slab) {
    const SlotRecord* slots = slabSlots[slab];
    char* start = PoolAddressAt(processPool, slab << kSlabShift);
    const uint32_t size = BlockSizeOfClass(ClassOfBlock(processPool, start));
    for (uint32_t i = 0; i < kSlabBytes / size; ++i) {
        if (IsLive(slots[i]) && LiveSize(slots[i]) < size)
            CheckSlack(start + i * size, LiveSize(slots[i]), size);
    }
}

constexpr uint32_t kExitTries = 1000;

}  // namespace

void CheckLiveGuards() {
    if (recordsConfig.bOn)
        for (uint32_t slab = 0; slab < kSlabCount; ++slab)
            if (slabSlots[slab] != nullptr) CheckSlabGuards(slab);
    HeapOverrun found[kOverrunsAtExit];
    if (!ClaimHeapRecords(kExitTries)) return;
    const uint32_t count = FindHeapOverruns(found);
    ReleaseHeapRecords();
    for (uint32_t i = 0; i < count; ++i)
        ReportWritePastEnd(found[i].pBlock, found[i].story.nSize, -1,
                           found[i].story.nSize + kHeapGuardBytes, found[i].damage, found[i].story);
}

uint32_t* PoolSlotForTest(const void* block) {
    SlotRecord* slot = SlotOf(block, false);
    return slot != nullptr ? &slot->nNumber : nullptr;
}

void ResetRecordsForTest() {
    for (InternedStack*& head : stackBuckets) head = nullptr;
    for (InternedStack*& recent : recentStacks) recent = nullptr;
    for (SlotRecord*& slots : slabSlots) slots = nullptr;
    for (uint32_t i = 0; i < heapCapacity; ++i) heapTable[i].nAddress = 0;
    heapCount = 0;
    heapUnregistered = 0;
    lastNumber = 0;
    unrecorded = 0;
}

}  // namespace korvane::pool::checked
