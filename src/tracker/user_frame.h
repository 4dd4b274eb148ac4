// user_frame.h - whether a return address lies in the client's own code.
//
// The process-wide symbol engine names the address's source file. A file
// that did not resolve ("?") is not client code; nor is one whose path holds
// any of the fragments below, compared without regard to case: a drive's
// program folders, and the source folders of this library and of its two
// sibling in-house libraries. Every verdict, true or false, is cached per
// address for as long as the registry lives.
#ifndef KORVANE_USER_FRAME_H
#define KORVANE_USER_FRAME_H

#include <stdint.h>

#include "tracker/tracker_state.h"

namespace korvane::tracker {

// First position of `fragment` in `path`, compared after lower-casing each
// ASCII letter (other bytes compare as they are); -1 when it does not occur.
int FindFragment(const char* path, const char* fragment);

// True when the path holds none of the four non-client fragments.
bool IsClientPath(const char* path);

// Called only by the frame walk, with the lock held, the busy flag set and
// both maps in place.
bool IsUserFrame(TrackerState& state, uint32_t returnAddress);

}  // namespace korvane::tracker

#endif  // KORVANE_USER_FRAME_H
