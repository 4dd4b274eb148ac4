// frame_walk.cpp - the guarded frame-pointer walk.
#include "tracker/frame_walk.h"

#include "module/platform.h"

namespace korvane::tracker {
namespace {

// Follows a chain of frame records outward, testing each one before reading it, until the judge
// accepts a return address. The address read last is kept as the result, so a chain that ends
// early still blames its outermost readable frame.
bool IsTrustworthy(const FrameRecord* record, const FrameRecord* previous, uintptr_t stackLow,
                   uintptr_t stackHigh) {
    uintptr_t at = reinterpret_cast<uintptr_t>(record);
    // The whole record must fit: with stackHigh at 0x1000 and 8-byte records, 0xFF8 is the last
    // address accepted.
    if (at < stackLow || at > stackHigh - sizeof(FrameRecord)) return false;
    if (previous != nullptr && record <= previous) return false;
    return !os::IsUnreadable(record, sizeof(FrameRecord));
}

}  // namespace

uint32_t WalkToClientFrame(const FrameRecord* first, FrameJudge isClient, void* context) {
    uintptr_t stackLow, stackHigh;
    os::CurrentStackBounds(&stackLow, &stackHigh);
    uint32_t candidate = 0;
    const FrameRecord* previous = nullptr;
    for (const FrameRecord* record = first; IsTrustworthy(record, previous, stackLow, stackHigh);
         record = record->pOuter) {
        candidate = record->nReturnAddress;
        if (isClient(context, candidate)) break;
        previous = record;
    }
    return candidate;
}

}  // namespace korvane::tracker
