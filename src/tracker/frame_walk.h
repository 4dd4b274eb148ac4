// frame_walk.h - blame: the first return address on the frame-pointer chain
// that lies in client code.
//
// A frame record is the pair of words at a frame pointer: the next outer
// frame pointer, then the return address into the next outer function. The
// walk trusts a record only when its 8 bytes are readable, it lies inside
// the thread's stack, and it lies above the record before it; so a chain
// that loops or runs downwards ends like one that leads into unmapped
// memory.
#ifndef KORVANE_FRAME_WALK_H
#define KORVANE_FRAME_WALK_H

#include <stdint.h>

namespace korvane::tracker {

struct FrameRecord {
    const FrameRecord* pOuter;
    uint32_t nReturnAddress;
};

using FrameJudge = bool (*)(void* context, uint32_t returnAddress);

// Starts at `first`. Gives the return address of the first record that
// `isClient` accepts; else that of the last record read; 0 when not even
// the first could be read.
uint32_t WalkToClientFrame(const FrameRecord* first, FrameJudge isClient, void* context);

}  // namespace korvane::tracker

#endif  // KORVANE_FRAME_WALK_H
