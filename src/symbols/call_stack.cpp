// call_stack.cpp - CollectCallStack: the calling thread's stack as resolved
// frames, from an exception's context or from the current point.
#include "Korvane.h"

#include <stdint.h>

#include "symbols/capture_engine.h"
#include "symbols/current_point.h"
#include "symbols/debug_help.h"
#include "symbols/handler_lock.h"
#include "symbols/stack_walk.h"

using korvane::debug_help::PointContext;

int CollectCallStack(_EXCEPTION_POINTERS* exception, SCallStackEntry* entries, int count) {
    korvane::symbols::HandlerGuard serialised;
    if (!serialised.Held()) return 0;  // inside the loader, another thread in a symbol call
    korvane::symbols::CaptureEngine engine;
    return korvane::symbols::WalkCallStack(engine.Process(), *exception, count,
                                           [&](int index, uint32_t programCounter) {
                                               SCallStackEntry& entry = entries[index];
                                               entry.nAddress = programCounter;
                                               engine.Resolve(entry);
                                           });
}

// Entry 0 is this function's own frame: the walk starts at a point inside it,
// with its frame pointer, which the context below keeps alive (so the call
// cannot become a tail jump).
int CollectCallStack(SCallStackEntry* entries, int count) {
    const korvane::symbols::CodePoint here = korvane::symbols::TakeCurrentPoint();
    PointContext start(here.nProgramCounter, here.nFramePointer, here.nStackPointer);
    return CollectCallStack(start.Pointers(), entries, count);
}
