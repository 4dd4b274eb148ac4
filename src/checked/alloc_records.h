// alloc_records.h - where every block that the operators hand out came
// from: its requested size, its allocation number (process-wide, from 1),
// and its call stack interned with the allocating thread's id.
//
// Storage, all of it from the platform layer (reserved and committed
// address space), never from the pool or the operators:
//   - the stack is interned once (stack_depot.h).
//   - a pool block's record is a slot of its slab's record array, one slot
//     a block, made when the slab's first block is recorded (the owner
//     thread alone hands out pool blocks). A release, on any thread, puts
//     the release's stack where the requested size was: the slot then tells
//     the block's story while it stays free, until it is handed out again.
//     The slot arrays are taken from the side arena (side_arena.h).
//   - a heap block's record (over 32 KiB, other threads, the pool refused)
//     lives in the heap registry (heap_registry.h), under its spin lock.
// A block whose record cannot be made (memory refused) is still served,
// and counted as unrecorded.
#ifndef KORVANE_CHECKED_ALLOC_RECORDS_H
#define KORVANE_CHECKED_ALLOC_RECORDS_H

#include <stdint.h>

#include "module/compiler.h"
#include "checked/stack_depot.h"

namespace korvane::pool::checked {

constexpr uint32_t kMaxStackFrames = 64;
constexpr uint32_t kDefaultStackFrames = 16;

struct RecordsConfig {
    bool bOn;
    uint32_t nStackFrames;  // 1 to 64
    uint32_t nBreakNumber;  // 0: none
    uintptr_t nSkipLow;     // return addresses in [low, high) are the
    uintptr_t nSkipHigh;    // library's own, left out of the stacks
};

extern RecordsConfig recordsConfig;

inline bool RecordsOn() { return KORVANE_LIKELY(recordsConfig.bOn); }

// The library's own return addresses, as one compare; a walk reads the
// range once, so that its stores into its frames need not reload it.
struct OwnFrameTest {
    uintptr_t nLow = recordsConfig.nSkipLow;
    uintptr_t nSpan = recordsConfig.nSkipHigh - recordsConfig.nSkipLow;
    bool operator()(uint32_t address) const { return address - nLow < nSpan; }
};

// True when the operator whose own frame record is `frame` was called by
// the library itself (the tracker's maps): such a block gets no record and
// no number, so that the leak report and the numbers are the client's
// alone. The operator's own record is always readable.
inline bool CalledFromLibrary(const void* frame) {
    return OwnFrameTest()(static_cast<const uint32_t*>(frame)[1]);
}

// Records `block` (null: nothing) of `size` bytes, its stack walked from the
// frame record at `frame` (the operator's own).
// A heap block's `family` says which functions made it (heap_watch.h).
KORVANE_NOINLINE void RecordBlock(void* block, uint32_t size, const void* frame,
                                  uint32_t family = 0);
// Removes the record of `block`, if it has one.
KORVANE_NOINLINE void ForgetBlock(void* block);

// The operators' hooks for a pool block with records on: the record, and
// the guard over the block's slack; at its release the slack is checked and
// the release's stack kept in the record. The Array ones are new[]'s and
// delete[]'s: the record keeps the form, and a release by the other form is
// reported as a mismatched release (heap_checks.h).
KORVANE_NOINLINE void RecordPoolBlock(void* block, uint32_t size, const void* frame);
KORVANE_NOINLINE void RecordPoolArrayBlock(void* block, uint32_t size, const void* frame);
KORVANE_NOINLINE void ReleasePoolRecord(void* block, const void* frame);
KORVANE_NOINLINE void ReleasePoolArrayRecord(void* block, const void* frame);

// What is known of a block for a misuse report: where it was allocated,
// and where it was released while it stays released.
enum StoryKind : uint32_t {
    kRecordsOff,
    kNoRecord,
    kLiveBlock,
    kReleasedBlock,
};

struct BlockStory {
    uint32_t nKind;
    uint32_t nNumber;
    uint32_t nSize;                   // requested, while live
    const InternedStack* pAllocated;  // never null for a live or released block
    const InternedStack* pReleased;   // null: its stack could not be kept
};

BlockStory PoolBlockStory(const void* block);
// What made a live recorded pool block: kFromNewArray or kFromNew
// (heap_watch.h); kFromNew when it has no live record.
uint32_t PoolBlockKind(const void* block);

// ---- Heap blocks (heap_checks.cpp) ---------------------------------------
// The caller's stack, interned with this thread's id; null when refused.
InternedStack* CallerStack(const void* frame);
// A new allocation number and the caller's stack, as a record takes them
// (the break number included); stack null when refused.
uint32_t TakeAllocationNumber(uint32_t size, const void* frame, InternedStack** stack);

// At unload: every live block whose guard changed, reported
// (ReportWritePastEnd); no record changes.
void CheckLiveGuards();

// Called once the first record is made on a thread outside the module
// loader, there: the report's symbol session is opened (misuse_report.h).
// Set by the module; null in unit tests that link the code.
extern void (*prepareSymbols)();

// ---- For the report (process exit: no other thread runs) ----------------
uint32_t UnrecordedBlocks();
uint32_t HandedOutBlocks();  // the last allocation number
// Adds every live record to its stack's tally (the tallies are reset first).
void TallyLiveRecords(bool withHeapRecords);

// Unit tests: forget everything recorded (memory is kept).
void ResetRecordsForTest();
// Unit tests: the record slot of a recorded pool block's slab, as its three
// words (number, size and form or release, stack); null when it has none.
uint32_t* PoolSlotForTest(const void* block);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_ALLOC_RECORDS_H
