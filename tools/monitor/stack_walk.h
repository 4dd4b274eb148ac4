// stack_walk.h - the frame-pointer walk of a crashed thread's stack, over a
// copy of that stack taken with ReadProcessMemory: the debuggee's memory is
// read once, and the walk itself can neither fault nor loop.
#ifndef KORVANE_MONITOR_STACK_WALK_H
#define KORVANE_MONITOR_STACK_WALK_H

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::monitor {

// The bytes of a thread's stack from `low` up: `bytes` may be shorter than
// the stack (`high` - `low`) when the rest could not be read.
struct StackCopy {
    uint32_t low = 0;
    uint32_t high = 0;  // the stack's base, one past its highest byte
    std::vector<uint8_t> bytes;
};

struct StackWalk {
    std::vector<uint32_t> frames;  // the faulting instruction, then return addresses
    std::string stopped;           // why the walk ended early, or "" at the chain's end
};

// Limit on the frames one walk keeps; a stack of 16 MiB in 8-byte records
// could hold more, but no report needs them.
constexpr size_t kMaxWalkFrames = 1u << 20;

// From the instruction `eip` and frame pointer `ebp`: each frame record is
// the pair of words at a frame pointer (the outer frame pointer, then the
// return address). A record is followed only when it lies in the stack, is
// aligned, lies above the one before it and was copied; the chain ends
// quietly at a frame pointer or a return address of 0.
StackWalk WalkFramePointers(const StackCopy& stack, uint32_t eip, uint32_t ebp);

}  // namespace korvane::monitor

#endif
