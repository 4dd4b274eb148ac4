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

namespace korvane::pool::checked {

constexpr uint32_t kDefaultQuarantineBytes = 16u << 20;

// The operators' hooks (hot_checks.h).
KORVANE_NOINLINE void HandOutHeapBlock(void* block, uint32_t size, const void* frame);
// True when the caller is to give the block to the heap; false when it was
// kept, freed here or refused.
KORVANE_NOINLINE bool ReleaseHeapBlock(void* block, const void* frame);

void SetQuarantineBytes(uint32_t bytes);
// At unload: the fill of every block still in the quarantine.
void CheckQuarantineAtUnload();

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_HEAP_CHECKS_H
