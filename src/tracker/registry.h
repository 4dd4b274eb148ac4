// registry.h - registration and release of watched blocks.
//
// RegisterBlock records a block under its size and blamed address (see
// frame_walk.h; the walk starts at `callerRecord`, the frame record of
// DebugRegister's direct caller). ReleaseBlock removes its record and tears
// both maps down when the last one goes. Both drop the call silently while
// the busy flag is set, and drop a registration for which memory is refused,
// leaving the maps consistent.
#ifndef KORVANE_REGISTRY_H
#define KORVANE_REGISTRY_H

#include "module/compiler.h"
#include "tracker/frame_walk.h"
#include "tracker/tracker_state.h"

namespace korvane::tracker {

void RegisterBlock(TrackerState& state, const FrameRecord* callerRecord, uint32_t size,
                   void* block);

// DebugRegister on a given tracker: the walk starts at the frame record of
// this function's direct caller.
KORVANE_NOINLINE void RegisterFromCaller(TrackerState& state, uint32_t size, void* block);
void ReleaseBlock(TrackerState& state, void* block);

}  // namespace korvane::tracker

#endif  // KORVANE_REGISTRY_H
