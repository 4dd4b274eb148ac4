// heap_checks.h - the checked DLL's watch over heap blocks: requests over
// 32 KiB, other threads' requests and what the pool refused, which go to
// the run-time heap.
//
// A heap request grows by a 16-byte guard (0xFD) behind the requested
// bytes; every block handed out is registered (heap_registry.h), records
// on or off. A delete of an address that is not a pool block:
//   - a live heap block of Korvane's: the guard is checked (a change is a
//     write past the end, reported, and the release goes on), the block is
//     filled with 0xDD and kept in a FIFO quarantine of released heap
//     blocks, bounded by KORVANE_QUARANTINE_BYTES (default 16 MiB, 0 turns
//     it off); the oldest leave it for `free` once the bound is passed, and
//     their fill is checked then: a write after delete. A block larger
//     than the whole bound goes to `free` at once.
//   - a heap block in the quarantine: a double delete, reported, ignored:
//     korvane: double delete of 0x%08X: the heap block (%u bytes) is already released; ignored
//   - anything else: never given to `free`, reported, ignored:
//     korvane: invalid delete of 0x%08X: not a block that Korvane.dll handed out; ignored
//     (once a block could not be registered, memory refused, such an
//     address is given to the heap unreported: it may be that block).
#ifndef KORVANE_CHECKED_HEAP_CHECKS_H
#define KORVANE_CHECKED_HEAP_CHECKS_H

#include <stdint.h>

#include "module/compiler.h"
#include "checked/alloc_records.h"

namespace korvane::pool::checked {

constexpr uint32_t kDefaultQuarantineBytes = 16u << 20;

// The operators' hooks (hot_checks.h).
// `family` says which functions made the block (heap_watch.h).
KORVANE_NOINLINE void HandOutHeapBlock(void* block, uint32_t size, const void* frame,
                                       uint32_t family = 0);
// True when the caller is to give the block to the heap; false when it was
// kept, freed here or refused.
// `family` is new's or new[]'s (heap_watch.h).
KORVANE_NOINLINE bool ReleaseHeapBlock(void* block, const void* frame, uint32_t family = 0);

// A release by `releaser` ("free", "delete"...) of the `family` (its kind
// and run-time): a block made by another family is named, as
//     korvane: mismatched release of 0x%08X: a block from malloc given to delete
// then released as its own family releases it; a block in the quarantine
// released by the run-time's functions is
//     korvane: double free of 0x%08X: the heap block (%u bytes) is already released; ignored
enum HeapRelease : uint32_t {
    kReleaseDone,     // kept, freed or refused here
    kReleaseToHeap,   // a block of new's: the caller gives it to the heap
    kReleaseUnknown,  // not a heap block that the records know
};
HeapRelease ReleaseWatchedBlock(void* block, const void* frame, uint32_t family,
                                const char* releaser);
// The mismatch message, with the block's story (pool blocks too).
void ReportMismatch(const void* block, uint32_t madeBy, const char* releaser,
                    const BlockStory& story);

void SetQuarantineBytes(uint32_t bytes);
// At unload: the fill of every block still in the quarantine.
void CheckQuarantineAtUnload();

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_HEAP_CHECKS_H
