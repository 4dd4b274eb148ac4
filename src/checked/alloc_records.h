// alloc_records.h - where every block that the operators hand out came
// from: its requested size, its allocation number (process-wide, from 1),
// and its call stack interned with the allocating thread's id.
//
// Storage, all of it from the platform layer (reserved and committed
// address space), never from the pool or the operators:
//   - an interned stack is stored once: the thread id, the frames and a
//     hash, on a chain of a fixed bucket array. Lookups take no lock (an
//     entry is complete before it is published, and never removed); a new
//     stack is added under a spin lock.
//   - a pool block's record is a slot of its slab's record array, one slot
//     a block, made when the slab's first block is recorded (the owner
//     thread alone hands out pool blocks). A release, on any thread, puts
//     the release's stack where the requested size was: the slot then tells
//     the block's story while it stays free, until it is handed out again.
//   - a heap block's record (over 32 KiB, other threads, the pool refused)
//     lives in an open-addressing table under a spin lock. The table is
//     kept with records off too (without stacks): it is how a delete tells
//     a live heap block of Korvane's from anything else, and a released one
//     keeps its record while it waits in the quarantine (heap_checks.h).
// A block whose record cannot be made (memory refused) is still served,
// and counted as unrecorded.
#ifndef KORVANE_CHECKED_ALLOC_RECORDS_H
#define KORVANE_CHECKED_ALLOC_RECORDS_H

#include <stdint.h>

#include "module/compiler.h"

namespace korvane::pool::checked {

constexpr uint32_t kMaxStackFrames = 64;
constexpr uint32_t kDefaultStackFrames = 16;

// What the report adds up per stack; zero until then.
struct StackTally {
    uint32_t nBlocks;
    uint32_t nBytes;
    uint32_t nFirstNumber;
    uint32_t nLastNumber;
    const void* pFirstBlock;  // the block with the lowest number
    uint32_t nFirstSize;
    bool bRuntime;  // held by the run-time library (runtime_blocks.h)
};

struct InternedStack {
    InternedStack* pNext;  // on its bucket's chain
    uint32_t nHash;
    uint32_t nThread;
    uint32_t nFrames;
    StackTally aTally;
    // nFrames return addresses follow, innermost first
    const uint32_t* Frames() const { return reinterpret_cast<const uint32_t*>(this + 1); }
    uint32_t* Frames() { return reinterpret_cast<uint32_t*>(this + 1); }
};

struct RecordsConfig {
    bool bOn;
    uint32_t nStackFrames;       // 1 to 64
    uint32_t nBreakNumber;       // 0: none
    uintptr_t nSkipLow;          // return addresses in [low, high) are the
    uintptr_t nSkipHigh;         // library's own, left out of the stacks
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
inline bool CalledFromLibrary(const void* frame) { return OwnFrameTest()(static_cast<const uint32_t*>(frame)[1]); }

// Records `block` (null: nothing) of `size` bytes, its stack walked from the
// frame record at `frame` (the operator's own).
KORVANE_NOINLINE void RecordBlock(void* block, uint32_t size, const void* frame);
// Removes the record of `block`, if it has one.
KORVANE_NOINLINE void ForgetBlock(void* block);

// The operators' hooks for a pool block with records on: the record, and
// the guard over the block's slack; at its release the slack is checked and
// the release's stack kept in the record.
KORVANE_NOINLINE void RecordPoolBlock(void* block, uint32_t size, const void* frame);
KORVANE_NOINLINE void ReleasePoolRecord(void* block, const void* frame);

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
    uint32_t nSize;                    // requested, while live
    const InternedStack* pAllocated;   // never null for a live or released block
    const InternedStack* pReleased;    // null: its stack could not be kept
};

BlockStory PoolBlockStory(const void* block);

// ---- Heap blocks (heap_checks.cpp) ---------------------------------------
// The caller's stack, interned with this thread's id; null when refused.
InternedStack* CallerStack(const void* frame);
// A new allocation number and the caller's stack, as a record takes them
// (the break number included); stack null when refused.
uint32_t TakeAllocationNumber(uint32_t size, const void* frame, InternedStack** stack);

enum HeapFound : uint32_t {
    kHeapUnknown,
    kHeapLive,
    kHeapReleased,
    kHeapUnreachable,  // at exit: the table's lock stayed held; nothing changed
};
struct HeapView {
    uint32_t nFound;
    BlockStory aStory;
};
// False when the table could not take it (the registry is then incomplete).
bool RegisterHeapBlock(const void* block, uint32_t number, uint32_t size, InternedStack* stack);
// A live record becomes released, with `released` as its release's stack;
// what was found, as it was before.
HeapView MarkHeapReleased(const void* block, InternedStack* released);
// What the record is, unchanged.
HeapView LookUpHeapBlock(const void* block);
// Removes the record; what it was.
HeapView TakeHeapRecord(const void* block);
// False once a heap block went unregistered: an unknown address may then be
// one of them, and is given to the heap.
bool HeapRegistryComplete();

// At unload: every live block whose guard changed, reported
// (ReportWritePastEnd); no record changes.
void CheckLiveGuards();

// Called once the first record is made on a thread outside the module
// loader, there: the report's symbol session is opened (misuse_report.h).
// Set by the module; null in unit tests that link the code.
extern void (*prepareSymbols)();

// Side memory: reserved address space (16 MiB at a time), committed 64 KiB
// at a time as it is taken, never given back. Zero-filled. The caller
// serialises its use of one arena.
struct Arena {
    char* pCursor;
    char* pCommitted;
    char* pEnd;
};
constexpr uint32_t kArenaReservation = 16u << 20;
constexpr uint32_t kCommitStep = 64u << 10;
void* TakeFromArena(Arena& arena, uint32_t bytes);

// ---- For the report (process exit: no other thread runs) ----------------
uint32_t UnrecordedBlocks();
uint32_t HandedOutBlocks();  // the last allocation number
// Takes the heap table's lock, trying only `tries` times; false when it
// stayed held (the report then lists no heap block).
bool ClaimHeapRecords(uint32_t tries);
void ReleaseHeapRecords();
// Adds every live record to its stack's tally (the tallies are reset first).
void TallyLiveRecords(bool withHeapRecords);
// Calls visit(stack) for every interned stack.
template <class Visit>
void ForEachStack(Visit visit);

// Unit tests: forget everything recorded (memory is kept).
void ResetRecordsForTest();
// Unit tests: the record slot of a recorded pool block's slab, as its three
// words (number, size or release, stack); null when it has none.
uint32_t* PoolSlotForTest(const void* block);

namespace detail {
constexpr uint32_t kStackBuckets = 1u << 16;
extern InternedStack* stackBuckets[kStackBuckets];
}  // namespace detail

template <class Visit>
void ForEachStack(Visit visit) {
    for (InternedStack* head : detail::stackBuckets)
        for (InternedStack* stack = head; stack != nullptr; stack = stack->pNext) visit(*stack);
}

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_ALLOC_RECORDS_H
