// runtime_blocks.h - which live blocks at exit the run-time library holds
// by design, and are therefore counted apart instead of listed.
//
// The rule: a block is held by the run-time when it was allocated while the
// C run-time library was running the program's exit list - a frame of its
// stack lies in a run-time library's image (msvcrt.dll or ucrtbase.dll:
// the client's run-time may be either, whichever this module uses) and
// resolves to one of its exit routines (exit, _exit, _cexit, _c_exit,
// doexit, common_exit, _execute_onexit_table). Everything such a block's
// allocator could do to release it has run by the time of the report: the
// typical case is a function-local static made on first use inside a
// static destructor (GoogleTest's lazily made mutex and thread-local
// registry at its UnitTest's destruction). A block whose innermost frame
// is the MinGW start-up code's own (its copy of argv, once malloc is
// watched) is left out altogether, its tally zeroed, and so is a block of
// malloc's kin made by the MinGW libraries linked in (winpthreads, the
// emulated TLS) or by code without names (the static libstdc++). Frames that do not resolve
// (no symbol session, or a run-time without names) never match: those
// blocks are listed.
#ifndef KORVANE_CHECKED_RUNTIME_BLOCKS_H
#define KORVANE_CHECKED_RUNTIME_BLOCKS_H

#include "checked/alloc_records.h"

namespace korvane::pool::checked {

// Where the run-time libraries' images lie: at load, and again at the report.
void NoteRuntimeLibrary();

// Sets bRuntime on every stack with live blocks (zeroes the start-up code's) (after
// TallyLiveRecords), looking names up on `session` (null: none match).
void ClassifyRuntimeStacks(void* session);

// True when the function `name`, in the run-time's image, is an exit routine.
bool IsRuntimeExitRoutine(const char* name);

inline bool HeldByRuntime(const InternedStack& stack) { return stack.tally.bRuntime; }

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_RUNTIME_BLOCKS_H
