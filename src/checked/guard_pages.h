// guard_pages.h - guarded blocks: every block whose allocation number is a
// multiple of KORVANE_GUARD_PAGES (pool-sized or not, any thread) is placed
// on pages of its own, in a region reserved for them, against a page that
// is never committed: a write past its end faults at the instruction.
//
// Layout of a run of pages (one block):
//   at the back (the default): [data pages][no-access page]; the block ends
//     at its last data page's end, its size rounded up to 8. The bytes from
//     the data's first page up to the block (0xFD) and from its end to the
//     8-byte bound (0xFD) are checked at its release.
//   at the front (KORVANE_GUARD_FRONT=1): [no-access page][data pages]; the
//     block starts at its first data page, and the bytes from its end to
//     the last page's end (0xFD) are checked at its release.
// A released block's data pages are made no-access at once (a read or write
// of it faults) and the run waits in a quarantine of kGuardQuarantineBlocks,
// oldest out first, whose runs also go first when a new block finds no room.
// Its pages then stay committed, no-access, for the next blocks: runs are
// taken lowest first, so the committed pages are about as many as the live
// and quarantined runs ever were at once (commit and decommit of a page cost
// under Wine about 14 us a pair of them, a change of protection about 6). KORVANE_GUARD_BYTES
// bounds the region; when live blocks fill it, one line, once:
//   korvane: guarded blocks: the budget of B bytes is spent; later blocks are not guarded
// and blocks are served as usual until runs come back.
//
// The block's record is a heap record (alloc_records.h), so that the leak
// report, double deletes and the stories see it as any heap block; the run's
// own slot repeats what the fault handler needs, read without a lock.
#ifndef KORVANE_CHECKED_GUARD_PAGES_H
#define KORVANE_CHECKED_GUARD_PAGES_H

#include <stdint.h>

#include "module/compiler.h"
#include "checked/alloc_records.h"

namespace korvane::pool::checked {

constexpr uint32_t kDefaultGuardRate = 4096;
constexpr uint32_t kDefaultGuardBytes = 64u << 20;
constexpr uint32_t kGuardQuarantineBlocks = 256;

struct GuardConfig {
    uint32_t nRate;   // 0: no block is guarded
    uint32_t nBytes;  // the region: live guarded blocks and the quarantine
    bool bFront;
};
extern GuardConfig guardConfig;

// The hot path's whole cost, in operator new: one decrement of a word that
// any thread may write. A lost decrement only moves the next look, and
// NewGuarded reads the allocation number itself.
extern uint32_t guardCountdown;

KORVANE_ALWAYS_INLINE bool GuardDue() {
    const uint32_t left = __atomic_load_n(&guardCountdown, __ATOMIC_RELAXED) - 1;
    __atomic_store_n(&guardCountdown, left, __ATOMIC_RELAXED);
    return KORVANE_UNLIKELY(left == 0);
}

// The block for `size` bytes when the next allocation number is a multiple
// of the rate; null when it is not to be guarded (or cannot be), and the
// operator serves it as usual. `frame` is the operator's frame record;
// `family` what makes it (heap_watch.h), which its release must match.
KORVANE_NOINLINE void* NewGuarded(uint32_t size, const void* frame, uint32_t family);

// The region, once reserved: [guardLow, guardLow + guardSpan); the span is
// 0 before, so that one compare tells a guarded address from any other.
extern uintptr_t guardLow;
extern uint32_t guardSpan;

inline bool IsGuardedAddress(const void* address) {
    return reinterpret_cast<uintptr_t>(address) - guardLow <
           __atomic_load_n(&guardSpan, __ATOMIC_ACQUIRE);
}

// A release of an address in the region by `releaser` ("delete", "free"...)
// of the `family`: the checks, then the block goes to the quarantine (or
// the call is reported and ignored). A block of another family is named
// first, as a heap block is (heap_checks.h).
KORVANE_NOINLINE void ReleaseGuarded(void* block, const void* frame, uint32_t family,
                                     const char* releaser);

// The live guarded block at `block`, made by the `kind` of family
// (heap_watch.h), takes `size` bytes in place: within its data pages, new
// bytes 0xCD and the checked bytes behind its new end 0xFD, the run's size
// and the heap record's changed. False, nothing changed, when it is no such
// block or the pages cannot hold the size.
bool ResizeGuarded(void* block, uint32_t size, uint32_t kind);

// At unload: the checked bytes of every live guarded block.
void CheckGuardedAtUnload();

// At load: KORVANE_GUARD_PAGES, KORVANE_GUARD_BYTES, KORVANE_GUARD_FRONT.
void LoadGuardSettings();

// For the fault handler: the block whose run holds `address`, read without
// a lock and without touching the block's pages.
struct GuardedView {
    bool bFound;
    bool bReleased;
    uintptr_t nBlock;
    uint32_t nSize;  // requested
    BlockStory story;
};
GuardedView FindGuarded(uintptr_t address);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_GUARD_PAGES_H
