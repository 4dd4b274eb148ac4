// leaf_caller.cpp - see leaf_caller.h.
#include "checked/leaf_caller.h"

namespace korvane::pool::checked {
namespace {

uint32_t ReadWord(uintptr_t at) { return *reinterpret_cast<const uint32_t*>(at); }

// Where code at `target` goes on to: through a jump (E9 rel32) or an import
// thunk (FF 25 slot), one step each at most; `target` itself otherwise, 0
// when its bytes cannot be read.
uintptr_t ThroughThunks(uintptr_t target) {
    for (int step = 0; step < 2; ++step) {
        if (!os::InLoadedImage(target, 6, true)) return step == 0 ? 0 : target;
        const uint8_t* code = reinterpret_cast<const uint8_t*>(target);
        if (code[0] == 0xE9) {
            target = target + 5 + static_cast<int32_t>(ReadWord(target + 1));
        } else if (code[0] == 0xFF && code[1] == 0x25) {
            const uintptr_t slot = ReadWord(target + 2);
            if (!os::InLoadedImage(slot, 4, false)) return 0;
            target = ReadWord(slot);
        } else {
            return target;
        }
    }
    return target;
}

// The start that the call ending at `returnAddress` leads to; 0 when the
// bytes before it are no call of a known target.
uintptr_t CalledStart(uintptr_t returnAddress) {
    if (returnAddress < 0x10000 || !os::InLoadedImage(returnAddress - 6, 6, true)) return 0;
    const uint8_t* code = reinterpret_cast<const uint8_t*>(returnAddress);
    if (code[-5] == 0xE8)
        return ThroughThunks(returnAddress + static_cast<int32_t>(ReadWord(returnAddress - 4)));
    if (code[-6] == 0xFF && code[-5] == 0x15) {
        const uintptr_t slot = ReadWord(returnAddress - 4);
        if (!os::InLoadedImage(slot, 4, false)) return 0;
        return ThroughThunks(ReadWord(slot));
    }
    return 0;
}

}  // namespace

uint32_t LeafCaller(const os::AccessFault& fault) {
    uintptr_t low, high;
    os::CurrentStackBounds(&low, &high);
    const uintptr_t top = fault.nStackPointer;
    if (top < low || top > high - 4 || (top & 3) != 0) return 0;
    const uint32_t candidate = ReadWord(top);
    const uintptr_t start = CalledStart(candidate);
    if (start == 0 || start > fault.nProgramCounter || fault.nProgramCounter - start >= kLeafBytes)
        return 0;
    return candidate;
}

}  // namespace korvane::pool::checked
