// msvc_consumer - an MSVC-style client of the installed package, at /O2,
// which on x86 omits frame pointers unless the package's /Oy- undoes it.
// The tracker blames a block on the first frame above the registering
// wrapper: the line marked "report: site" (check_msvc_package.sh finds it in
// the report).
#include "Korvane.h"

extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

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

extern "C" void ConsumerMain() {
    const bool ok = HoldBlock();
    DumpMemoryStats();
    DebugFree(held);
    operator delete(held);
    ExitProcess(ok ? 0 : 1);
}
