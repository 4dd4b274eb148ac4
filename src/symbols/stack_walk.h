// stack_walk.h - the one walk of the calling thread's stack by the
// platform's stack walker (debug_help.h's StackWalk), for the call-stack
// capture and the checked build's misuse reports alike.
//
// The records of the checked build (an allocation's or a release's stack)
// are walked by frame_chain.h instead: the platform's walker costs
// microseconds a stack, a cost that every allocation would pay.
#ifndef KORVANE_SYMBOLS_STACK_WALK_H
#define KORVANE_SYMBOLS_STACK_WALK_H

#include <stdint.h>

#include "module/compiler.h"
#include "symbols/debug_help.h"

struct _EXCEPTION_POINTERS;

namespace korvane::symbols {

// Walks from the context of `start`, with `process`'s symbol-handler
// session, and calls keep(index, programCounter) for each frame, innermost
// first, up to `room` frames. Returns how many were kept. Inline: no
// frame of its own between a capture and the platform's walker.
template <class Keep>
KORVANE_ALWAYS_INLINE int WalkCallStack(void* process, const _EXCEPTION_POINTERS& start, int room,
                                        Keep keep) {
    debug_help::StackWalk walk(process, start);
    int kept = 0;
    uint32_t programCounter = 0;
    while (kept < room && walk.Next(&programCounter)) keep(kept++, programCounter);
    return kept;
}

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_STACK_WALK_H
