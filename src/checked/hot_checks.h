// hot_checks.h - the checked build's two hooks on the hot paths, inline so
// that a pop and an owner release cost no further call: OnTake (every pop
// from a class list) and AdmitRelease (every release on the owner thread).
// Only what finds a misuse leaves them, for the cold functions below.
#ifndef KORVANE_CHECKED_HOT_CHECKS_H
#define KORVANE_CHECKED_HOT_CHECKS_H

#include <stdint.h>

#include "module/compiler.h"

#include "checked/alloc_records.h"
#include "checked/block_fill.h"
#include "checked/block_states.h"
#include "checked/guard_pages.h"
#include "checked/heap_checks.h"
#include "pool/fast_mem_pool.h"
#include "pool/pool_layout.h"
#include "pool/process_pool.h"
#include "pool/size_classes.h"

namespace korvane::pool::hooks {

// What a release met instead of a live block.
enum Refusal : uint32_t {
    kAccepted = 0,
    kAlreadyFree,
    kAlreadyDeferred,
    kInsideOrLeftOver,
    kInUnassignedChunk,
    kInUncommittedSlab,
};

// Cold: each writes one misuse report (block_checks.cpp).
KORVANE_COLD void ReportRefusal(const FastMemPool& pool, const void* block, uint32_t refusal);
KORVANE_COLD void CutCorruptedList(FastMemPool& pool, const checked::PoolStates& states,
                                   const void* block, const void* badLink, uint32_t sizeClass);
KORVANE_COLD void ReportWriteAfterDelete(const FastMemPool& pool, const void* block,
                                         uint32_t offset);

// Moves a live block to `newState`, or says why it is not a live block. The
// exchange is atomic: of two threads releasing one block at once, one wins.
inline Refusal ClaimLiveBlock(const FastMemPool& pool, const checked::PoolStates& states,
                              void* block, uint8_t newState) {
    switch (checked::PlaceAddress(pool, block)) {
    case checked::kUnassignedChunk:
        return kInUnassignedChunk;
    case checked::kUncommittedSlab:
        return kInUncommittedSlab;
    case checked::kNotABlockStart:
    case checked::kOutsidePool:
        return kInsideOrLeftOver;
    case checked::kBlockStart:
        break;
    }
    uint8_t expected = checked::kLive;
    if (KORVANE_LIKELY(__atomic_compare_exchange_n(checked::StateOf(states, block), &expected,
                                                   newState, false, __ATOMIC_ACQ_REL,
                                                   __ATOMIC_ACQUIRE)))
        return kAccepted;
    if (expected == checked::kFree) return kAlreadyFree;
    if (expected == checked::kDeferred) return kAlreadyDeferred;
    return kInsideOrLeftOver;
}

// A recorded block's request asks the pool for one byte more than the
// client wants: that byte at least is slack, filled with 0xFD and checked at
// the release, so a write one byte past any block is found (the heap takes
// a size beyond the pool's largest, with its own guard). A block without a
// record - records off, or the library's own - never has its slack checked
// (the requested size lives in the record), and asks for its size itself.
// The largest size stays, for the heap to refuse. Inline in operator new,
// whose frame record gives the caller's return address in one load.
KORVANE_ALWAYS_INLINE uint32_t PoolRequest(uint32_t size) {
    const bool slack = checked::RecordsOn() &&
                       !checked::CalledFromLibrary(__builtin_frame_address(0)) &&
                       size < 0xFFFFFFFFu;
    return size + (slack ? 1 : 0);
}

// After a pop: `list` now holds the block's link. The link must be null or a
// free block of the class, else the list is cut there (and rebuilt from the
// states); the block's fill must be intact; the block becomes live, 0xCD
// over the `requested` bytes and 0xFD behind them, in one pass. With
// records on the last requested byte is taken for the slack byte and filled
// with 0xFD (a block of the library's own, which asked for no slack, only
// sees its last byte start as 0xFD); the record's size says where the guard
// that its release checks starts.
KORVANE_ALWAYS_INLINE void OnTake(FastMemPool& pool, void*& list, void* block, uint32_t requested) {
    const checked::PoolStates* states = checked::StatesOf(pool);
    if (KORVANE_UNLIKELY(states == nullptr)) return;
    const uint32_t sizeClass = ClassOfBlock(pool, block);
    const uint32_t size = BlockSizeOfClass(sizeClass);
    *checked::StateOf(*states, block) = checked::kLive;
    void* next = list;
    if (next != nullptr &&
        KORVANE_UNLIKELY(!checked::HasState(pool, *states, next, sizeClass, checked::kFree)))
        CutCorruptedList(pool, *states, block, next, sizeClass);
    const uint32_t changed = checked::FirstChangedByte(block, size);
    if (KORVANE_UNLIKELY(changed < size)) ReportWriteAfterDelete(pool, block, changed);
    checked::FillNewWithGuard(block, requested - (checked::RecordsOn() ? 1 : 0), size);
}

// Before an owner release's push: false when the pointer is not a live block
// (reported; the release is then ignored). A live block becomes free, 0xDD.
KORVANE_ALWAYS_INLINE bool AdmitRelease(FastMemPool& pool, void* block) {
    const checked::PoolStates* states = checked::StatesOf(pool);
    if (KORVANE_UNLIKELY(states == nullptr)) return true;
    const Refusal refusal = ClaimLiveBlock(pool, *states, block, checked::kFree);
    if (KORVANE_UNLIKELY(refusal != kAccepted)) {
        ReportRefusal(pool, block, refusal);
        return false;
    }
    checked::FillFree(block, BlockSizeOfClass(ClassOfBlock(pool, block)));
    return true;
}

// A heap request carries a guard behind the requested bytes; a size so
// large that the guard would wrap asks for what the heap must refuse.
inline uint32_t HeapRequest(uint32_t size) {
    return size <= 0xFFFFFFFFu - checked::kHeapGuardBytes ? size + checked::kHeapGuardBytes
                                                          : 0xFFFFFFFFu;
}

// In the operators: the record of a block handed out, its stack walked from
// the operator's own frame record, and its guard; and before a release, the
// guard checked and the release's stack kept, so that a block served again
// at once cannot lose its new record. Heap blocks are watched with records
// off too: only their registry tells a live one from anything else.
// `form` is 0 for new and delete, kArrayForm for new[] and delete[]: a heap
// block keeps it as its family (heap_watch.h), a pool block's record in a
// spare bit of its size word.
constexpr uint32_t kArrayForm = 1;

KORVANE_ALWAYS_INLINE void OnHandedOut(void* block, uint32_t size, uint32_t form = 0) {
    if (KORVANE_LIKELY(IsPoolAddress(processPool, block))) {
        if (!checked::RecordsOn()) return;
        if (form == kArrayForm)
            checked::RecordPoolArrayBlock(block, size, __builtin_frame_address(0));
        else
            checked::RecordPoolBlock(block, size, __builtin_frame_address(0));
    } else if (block != nullptr) {
        checked::HandOutHeapBlock(block, size, __builtin_frame_address(0), form);
    }
}

KORVANE_ALWAYS_INLINE bool OnReleasing(void* block, uint32_t form = 0) {
    if (KORVANE_LIKELY(IsPoolAddress(processPool, block))) {
        if (!checked::RecordsOn()) return true;
        if (form == kArrayForm)
            checked::ReleasePoolArrayRecord(block, __builtin_frame_address(0));
        else
            checked::ReleasePoolRecord(block, __builtin_frame_address(0));
        return true;
    }
    if (block == nullptr) return true;
    if (KORVANE_UNLIKELY(checked::IsGuardedAddress(block))) {
        checked::ReleaseGuarded(block, __builtin_frame_address(0), form,
                                form == kArrayForm ? "delete[]" : "delete");
        return false;
    }
    return checked::ReleaseHeapBlock(block, __builtin_frame_address(0), form);
}

// Before the pool: every so many requests, a look at the allocation number
// (guard_pages.h); a hit is one decrement and a not-taken branch.
KORVANE_ALWAYS_INLINE bool GuardDue() { return checked::GuardDue(); }
// `form` as OnHandedOut's: new's and new[]'s families are 0 and 1.
inline void* NewGuarded(uint32_t size, const void* frame, uint32_t form = 0) {
    return checked::NewGuarded(size, frame, form);
}

}  // namespace korvane::pool::hooks

#endif  // KORVANE_CHECKED_HOT_CHECKS_H
