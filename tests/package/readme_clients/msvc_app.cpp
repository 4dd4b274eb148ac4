// msvc_app - what package.ReadmeMsvcLineRuns builds with the README's
// clang-cl and lld-link lines. Its allocations must be Korvane's (a freed
// pool block comes straight back), and the tracker must blame its block on
// the line marked "report: site": through the frame pointers that /Oy-
// keeps at /O2, and the PDB that /Z7 and /debug give.
#include "Korvane.h"

namespace {

void* held;

__declspec(noinline) void* TrackedBlock(unsigned int size) {
    void* block = operator new(size);
    DebugRegister(size, block);
    return block;
}

__declspec(noinline) bool HoldBlock() {
    held = TrackedBlock(24);  // report: site
    return held != nullptr;
}

}  // namespace

int main() {
    void* first = operator new(40);
    operator delete(first);
    void* again = operator new(40);
    operator delete(again);
    const bool ok = HoldBlock();
    DumpMemoryStats();
    DebugFree(held);
    operator delete(held);
    return ok && again == first && nDumbAllocBlockSizes[23] == 32768 ? 0 : 1;
}
