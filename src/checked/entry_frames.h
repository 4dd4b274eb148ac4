// entry_frames.h - the checked DLL's side of the rule where a report's
// stack ends (symbols/entry_frames.h): its frames' names, and
// KORVANE_FULL_STACKS=1, read at load.
#ifndef KORVANE_CHECKED_ENTRY_FRAMES_H
#define KORVANE_CHECKED_ENTRY_FRAMES_H

#include <stdint.h>

#include "checked/suppressions.h"
#include "symbols/entry_frames.h"

namespace korvane::pool::checked {

using symbols::FrameClass;
using symbols::kEntryFrame;
using symbols::kOrdinaryFrame;
using symbols::kStartUpFrame;

extern bool fullStacks;  // KORVANE_FULL_STACKS=1, set at load

inline FrameClass ClassifyFrame(const FrameNames& names) {
    return symbols::ClassifyFrame(names.szFile, names.szFunction, names.szModule);
}

template <class ClassOf>
uint32_t FramesToPrint(uint32_t count, ClassOf classOf) {
    return symbols::FramesToPrint(count, fullStacks, classOf);
}

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_ENTRY_FRAMES_H
