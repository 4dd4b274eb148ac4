// exit_module.dll - a client module whose detach allocates, as a client
// DLL's static destructors do: it runs at process exit, after ExitProcess has
// ended the program's other threads and before Korvane.dll is detached
// (which it imports, so it is detached after this one).
#include <windows.h>

namespace {

enum Duty : long { kNone, kPoolBlocks, kHeapBlock };

long duty = kNone;
void* heldBlock;

// 9,000 blocks of a size nobody else uses, so that the owner's class list
// runs empty (a drain) and the 4,096th release drains too, then all back.
void MakeAndReleasePoolBlocks() {
    constexpr int kBlocks = 9000;
    static void* blocks[kBlocks];
    for (void*& block : blocks) block = operator new(40);
    for (void* block : blocks) operator delete(block);
}

}  // namespace

// What the detach is to do; `block` is the heap block it releases.
extern "C" __declspec(dllexport) void SetExitDuty(long what, void* block) {
    duty = what;
    heldBlock = block;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    if (duty == kPoolBlocks) MakeAndReleasePoolBlocks();
    if (duty == kHeapBlock) operator delete(heldBlock);
    return TRUE;
}
