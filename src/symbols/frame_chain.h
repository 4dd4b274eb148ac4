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
//
// Cost: a few cycles a record (the walk is a chain of dependent loads);
// the checked build walks once for every allocation and once for every
// release, so the loop keeps its tests to compares on registers.
#ifndef KORVANE_SYMBOLS_FRAME_CHAIN_H
#define KORVANE_SYMBOLS_FRAME_CHAIN_H

#include <stdint.h>

#include "module/compiler.h"
#include "module/platform.h"

namespace korvane::symbols {

struct ChainRecord {
    const ChainRecord* pOuter;
    uint32_t nReturnAddress;
};

// One walk's view of the stack: its bounds, and the lowest address the next
// record may have (records rise).
class ChainCursor {
public:
    explicit ChainCursor(const ChainRecord* first) : nAt(reinterpret_cast<uintptr_t>(first)) {
        os::InlineStackBounds(&nLow, &nLastRecord);
        nSpan = nLastRecord - nLow;
        nLastRecord -= sizeof(ChainRecord);
        nFloor = nLow;
    }

    // The next record's return address, the cursor moved past it, without
    // the test of the address itself (Checked); 0 at the end of the chain.
    uint32_t NextRecord() {
        const uintptr_t at = nAt;
        if (at < nFloor || at > nLastRecord || (at & 3) != 0) return 0;
        const ChainRecord* record = reinterpret_cast<const ChainRecord*>(at);
        nFloor = at + sizeof(ChainRecord);
        nAt = reinterpret_cast<uintptr_t>(record->pOuter);
        return record->nReturnAddress;
    }
    // `address`, or 0 (the end) when it points into the stack.
    uint32_t Checked(uint32_t address) const { return address - nLow < nSpan ? 0 : address; }

    // The next record's return address, the cursor moved past it; 0 at the
    // end of the chain.
    uint32_t Next() {
        const uintptr_t at = nAt;
        if (at < nFloor || at > nLastRecord || (at & 3) != 0) return 0;
        const ChainRecord* record = reinterpret_cast<const ChainRecord*>(at);
        const uint32_t address = record->nReturnAddress;
        if (address - nLow < nSpan) return 0;  // a return address into the stack: no code there
        nFloor = at + sizeof(ChainRecord);
        nAt = reinterpret_cast<uintptr_t>(record->pOuter);
        return address;
    }

private:
    uintptr_t nAt;
    uintptr_t nFloor;
    uintptr_t nLow;
    uintptr_t nSpan;
    uintptr_t nLastRecord;
};

// What a walk expects to find: the frames of an earlier walk.
struct ExpectedFrames {
    const uint32_t* pFrames;
    uint32_t nCount;
};

// Follows the chain from `first`, skipping the return addresses that `skip`
// accepts before the first one kept (the library's own frames), and takes
// up to `room` of them. They are compared, as the walk goes, with the frames
// that expect(innermost kept address) gives: true when they are the same
// (then nothing was stored; a repeated stack costs loads alone). Otherwise
// they are in `frames`, and *kept says how many. Inline: a call would pass
// its six arguments through memory twice a new/delete pair.
//
// The expected frames must be ones that an earlier walk on this thread
// kept: each passed the test of a return address then, against the same
// stack, so one that matches is not tested again, and only the first that
// does not is. The loop that compares them so holds six values, which the
// 32-bit registers keep (with the test, three of them were spilled to the
// stack every record: about 8 ns of a new/delete pair's 70 with records on).
template <class Skip, class Expect>
KORVANE_ALWAYS_INLINE bool MatchFrameChain(const ChainRecord* first, uint32_t* frames,
                                           uint32_t room, Skip skip, Expect expect,
                                           uint32_t* kept) {
    ChainCursor chain(first);
    uint32_t address;
    do {
        address = chain.Next();
    } while (address != 0 && skip(address));
    *kept = 0;
    if (address == 0) return false;
    const ExpectedFrames expected = expect(address);
    uint32_t count = 0;
    while (count < expected.nCount && count < room && address == expected.pFrames[count]) {
        ++count;
        address = chain.NextRecord();
    }
    address = chain.Checked(address);
    if (count == expected.nCount && (address == 0 || count == room)) return true;
    for (uint32_t i = 0; i < count; ++i) frames[i] = expected.pFrames[i];
    for (; address != 0 && count < room; address = chain.Next()) frames[count++] = address;
    *kept = count;
    return false;
}

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_FRAME_CHAIN_H
