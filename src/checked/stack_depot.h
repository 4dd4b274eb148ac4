// stack_depot.h - the checked build's call stacks, each stored once: the
// allocating (or releasing) thread's id, the frames and a hash, on a chain
// of a fixed bucket array, with a cache of recent stacks by their innermost
// frame in front.
//
// Storage: the side arena (side_arena.h); an interned stack is never changed
// (but for its report's tally) nor removed. Lookups take no lock: an entry
// is complete before it is published. A new stack is added under a spin
// lock.
#ifndef KORVANE_CHECKED_STACK_DEPOT_H
#define KORVANE_CHECKED_STACK_DEPOT_H

#include <stdint.h>

#include "module/compiler.h"

namespace korvane::pool::checked {

// What the report adds up per stack; zero until then.
struct StackTally {
    uint32_t nBlocks;
    uint32_t nBytes;
    uint32_t nFirstNumber;
    uint32_t nLastNumber;
    const void* pFirstBlock;  // the block with the lowest number
    uint32_t nFirstSize;
    bool bRuntime;  // held by the run-time library (runtime_blocks.h)
    bool bWatched;  // some of them from the C run-time's functions
};

// Heap families from here on are the C run-time's functions' (heap_watch.h).
constexpr uint32_t kWatchedFamilies = 2;

struct InternedStack {
    InternedStack* pNext;  // on its bucket's chain
    uint32_t nHash;
    uint32_t nThread;
    uint32_t nFrames;
    StackTally tally;
    // nFrames return addresses follow, innermost first
    const uint32_t* Frames() const { return reinterpret_cast<const uint32_t*>(this + 1); }
    uint32_t* Frames() { return reinterpret_cast<uint32_t*>(this + 1); }
};

// The stack of `count` frames of `thread`, found or added; null when its
// memory is refused. In registers: the records' walks call it on a miss of
// the recent stacks.
KORVANE_REGISTER_ARGS(3)
InternedStack* InternStack(uint32_t thread, const uint32_t* frames, uint32_t count);

// Calls visit(stack) for every interned stack.
template <class Visit>
void ForEachStack(Visit visit);

namespace detail {
constexpr uint32_t kStackBuckets = 1u << 16;
extern InternedStack* stackBuckets[kStackBuckets];

// Recent stacks, by their innermost frame: a call site that allocates or
// releases again finds its interned stack without a hash or a chain
// lookup. Any thread reads and replaces entries without a lock: an entry is
// one pointer to an interned stack, which never changes, and the stack's
// thread and frames are compared in full before it is taken.
constexpr uint32_t kRecentShift = 24;
extern InternedStack* recentStacks[1u << (32 - kRecentShift)];

inline InternedStack** RecentSlot(uint32_t innermost) {
    return &recentStacks[(innermost * 0x9E3779B1u) >> kRecentShift];
}
}  // namespace detail

template <class Visit>
void ForEachStack(Visit visit) {
    for (InternedStack* head : detail::stackBuckets)
        for (InternedStack* stack = head; stack != nullptr; stack = stack->pNext) visit(*stack);
}

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_STACK_DEPOT_H
