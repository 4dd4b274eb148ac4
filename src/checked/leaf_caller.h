// leaf_caller.h - the frame that a fault's stack walk leaves out when the
// faulting function has no frame record of its own (built without frame
// pointers, or caught in its prologue or after its epilogue) and no unwind
// information the walker reads: the walk goes on from the context's frame
// pointer, which is then the caller's, and names the caller's caller next.
// The caller's return address is then the word at the stack pointer.
//
// That word is taken for the caller only when it lies in a loaded image's
// code, the bytes before it are a call (E8 rel32, or FF 15 through a slot)
// and the call leads - straight, or through a jump or import thunk - to a
// start at most kLeafBytes before the faulting instruction: a call of the
// faulting function itself. A frame's own local would have to hold a
// return address from a call of that same function to pass.
#ifndef KORVANE_CHECKED_LEAF_CALLER_H
#define KORVANE_CHECKED_LEAF_CALLER_H

#include <stdint.h>

#include "module/platform.h"

namespace korvane::pool::checked {

constexpr uint32_t kLeafBytes = 64 * 1024;

// The return address into the faulting function's caller, read from the
// top of the faulting thread's stack; 0 when the word there is no such
// address. Reads nothing that the memory manager does not vouch for.
uint32_t LeafCaller(const os::AccessFault& fault);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_LEAF_CALLER_H
