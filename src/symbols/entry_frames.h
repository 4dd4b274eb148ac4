// entry_frames.h - where a report's stack ends: at the program's entry
// (main, wmain, WinMain, wWinMain, DllMain), or, on another thread, at the
// outermost frame above the run-time's and the system's thread start. The
// frames below are the same in every report and say nothing; the checked
// DLL's reports and the monitor's crash report leave them out, unless
// KORVANE_FULL_STACKS=1.
//
// A frame below is one of the start-up functions (the C run-time's, the
// C++ library's thread routine, the system's thread start), a frame of a
// system module or a run-time library, or one that resolved to nothing at
// all. Only frames at the outer end are taken for start-up: a run-time
// frame in the middle of a stack (a misuse through `free`) stays.
//
// Portable C++: the names in, the verdict out.
#ifndef KORVANE_SYMBOLS_ENTRY_FRAMES_H
#define KORVANE_SYMBOLS_ENTRY_FRAMES_H

#include <stdint.h>

namespace korvane::symbols {

enum FrameClass : uint8_t { kOrdinaryFrame, kEntryFrame, kStartUpFrame };

// From what the frame resolved to: its source file, its function and its
// module's path (or file name), each "?" (or null) where nothing resolved.
FrameClass ClassifyFrame(const char* file, const char* function, const char* module);

// How many of `count` frames (innermost first) a report prints; classOf(i)
// gives frame i's class. `full`: all of them.
template <class ClassOf>
uint32_t FramesToPrint(uint32_t count, bool full, ClassOf classOf) {
    if (full) return count;
    for (uint32_t i = 0; i < count; ++i)
        if (classOf(i) == kEntryFrame) return i + 1;
    uint32_t kept = count;
    while (kept > 1 && classOf(kept - 1) == kStartUpFrame) --kept;
    return kept;
}

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_ENTRY_FRAMES_H
