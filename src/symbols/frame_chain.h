// frame_chain.h - the return addresses on the calling thread's chain of
// frame records, collected fast and without ever faulting.
//
// A frame record is the pair of words at a frame pointer: the next outer
// frame pointer, then the return address into the next outer function. A
// record is read only when it lies wholly inside the thread's own stack
// (the TEB's bounds, all committed), on a 4-byte boundary, and above the
// record before it; the walk ends at the first record that fails, or at a
// return address that is 0 or points into the stack. Code built without
// frame pointers breaks the chain: the walk then stops early, giving a short
// stack rather than garbage, or (rarely) follows a stale record that still
// passes these tests.
#ifndef KORVANE_SYMBOLS_FRAME_CHAIN_H
#define KORVANE_SYMBOLS_FRAME_CHAIN_H

#include <stdint.h>

#include "module/platform.h"

namespace korvane::symbols {

struct ChainRecord {
    const ChainRecord* pOuter;
    uint32_t nReturnAddress;
};

// The stack's bounds, read once for a walk.
struct StackRange {
    uintptr_t nLow;
    uintptr_t nHigh;
    static StackRange OfThisThread() {
        StackRange range;
        os::CurrentStackBounds(&range.nLow, &range.nHigh);
        return range;
    }
    bool Holds(const ChainRecord* record) const {
        const uintptr_t at = reinterpret_cast<uintptr_t>(record);
        return (at & 3) == 0 && at >= nLow && at <= nHigh - sizeof(ChainRecord);
    }
    bool HoldsAddress(uint32_t address) const { return address >= nLow && address < nHigh; }
};

// Follows the chain from `first`, skipping return addresses that `skip`
// accepts while nothing has been kept yet (the library's own frames), then
// keeps up to `room` of them in `frames`. Returns how many were kept.
template <class Skip>
inline uint32_t CollectFrameChain(const ChainRecord* first, uint32_t* frames, uint32_t room, Skip skip) {
    const StackRange stack = StackRange::OfThisThread();
    uint32_t kept = 0;
    const ChainRecord* previous = nullptr;
    for (const ChainRecord* record = first; kept < room && stack.Holds(record) && record > previous;
         record = record->pOuter) {
        const uint32_t address = record->nReturnAddress;
        if (address == 0 || stack.HoldsAddress(address)) break;
        previous = record;
        if (kept == 0 && skip(address)) continue;
        frames[kept++] = address;
    }
    return kept;
}

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_FRAME_CHAIN_H
