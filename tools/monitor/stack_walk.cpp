/*
 * Follows the chain of saved frame pointers through a copied stack, collecting return addresses.
 * Every record is checked against the stack's bounds, alignment, the floor and the copied bytes
 * before WordAt reads it. The first check that fails ends the walk with its reason in `stopped`,
 * and the frames found so far are kept.
 */
#include "monitor/stack_walk.h"

#include <cstdio>
#include <cstring>

namespace korvane::monitor {

namespace {
std::string Hex8(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Does no bounds check: the caller must have made sure that all four bytes lie in the copy.
uint32_t WordAt(const StackCopy& stack, uint32_t address) {
    uint32_t word = 0;
    std::memcpy(&word, stack.bytes.data() + (address - stack.low), sizeof word);
    return word;
}
}  // namespace

StackWalk WalkFramePointers(const StackCopy& stack, uint32_t eip, uint32_t ebp) {
    StackWalk walk;
    walk.frames.push_back(eip);
    const uint64_t copiedEnd = uint64_t(stack.low) + stack.bytes.size();
    uint64_t floor = stack.low;
    // Each record taken raises the floor past it: at most one pass over the copy.
    for (uint32_t at = ebp; at != 0;) {
        // The sum is taken in 64 bits, since 0xFFFFFFFC + 8 would wrap to 4 and pass.
        if (at < stack.low || uint64_t(at) + 8 > stack.high) {
            walk.stopped = "the frame pointer " + Hex8(at) + " is outside the stack, " +
                           Hex8(stack.low) + " to " + Hex8(stack.high);
            break;
        }
        if ((at & 3) != 0) {
            walk.stopped = "the frame pointer " + Hex8(at) + " is not aligned";
            break;
        }
        if (at < floor) {
            walk.stopped = "the frame chain loops back to " + Hex8(at);
            break;
        }
        if (uint64_t(at) + 8 > copiedEnd) {
            walk.stopped = "the stack cannot be read at " + Hex8(at);
            break;
        }
        uint32_t outer = WordAt(stack, at);
        uint32_t address = WordAt(stack, at + 4);
        if (address == 0) break;
        if (address >= stack.low && address < stack.high) {
            walk.stopped = "the return address " + Hex8(address) + " at " + Hex8(at + 4) +
                           " points into the stack";
            break;
        }
        if (walk.frames.size() >= kMaxWalkFrames) {
            walk.stopped = std::to_string(kMaxWalkFrames) + " frames, the most a walk follows";
            break;
        }
        walk.frames.push_back(address);
        // After a record at 0x1010 the floor is 0x1018, so an outer pointer back to 0x1010 is
        // reported as a loop.
        floor = uint64_t(at) + 8;
        at = outer;
    }
    return walk;
}

}  // namespace korvane::monitor
