// current_point.h - the program counter, frame pointer and stack pointer of
// the function that this is inlined into.
#ifndef KORVANE_SYMBOLS_CURRENT_POINT_H
#define KORVANE_SYMBOLS_CURRENT_POINT_H

#include <stdint.h>

#include "module/compiler.h"

namespace korvane::symbols {

struct CodePoint {
    uint32_t nProgramCounter;  // the instruction after the call below
    uint32_t nFramePointer;
    uint32_t nStackPointer;  // once the function's locals are reserved
};

// Always inlined, so that the values are the caller's own. The call pushes
// the address of the next instruction, which the pop takes straight back.
KORVANE_ALWAYS_INLINE CodePoint TakeCurrentPoint() {
    CodePoint point;
    __asm__ volatile(
        "call 1f\n"
        "1:\n\t"
        "popl %0\n\t"
        "movl %%ebp, %1\n\t"
        "movl %%esp, %2"
        : "=r"(point.nProgramCounter), "=r"(point.nFramePointer), "=r"(point.nStackPointer));
    return point;
}

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_CURRENT_POINT_H
