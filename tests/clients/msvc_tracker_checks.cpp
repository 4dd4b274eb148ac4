// The allocation tracker, seen from MSVC code. The lines marked "report:"
// are the call sites that DumpMemoryStats names when the client has a PDB
// (check_msvc_client.sh reads the marks); without one every block is blamed
// on the outermost frame, which resolves to "?" and 0.
#include "msvc_checks.h"

namespace msvc_client {

// The wrapper that the blame passes over: the first candidate is its return
// address into its caller.
__declspec(noinline) void* TrackedBlock(unsigned int size) {
    void* block = operator new(size);
    DebugRegister(size, block);
    return block;
}

namespace {

constexpr unsigned int kSizesA[3] = {10, 30, 20};
constexpr unsigned int kSizesB[2] = {5, 7};
void* blocksA[3];
void* blocksB[2];

void ReleaseTracked(void* block) {
    DebugFree(block);
    operator delete(block);
}

}  // namespace

unsigned int CheckTracker() {
    // One call instruction per site: loops that are not unrolled.
#pragma clang loop unroll(disable)
    for (int i = 0; i < 3; ++i) blocksA[i] = TrackedBlock(kSizesA[i]);  // report: site-a
#pragma clang loop unroll(disable)
    for (int i = 0; i < 2; ++i) blocksB[i] = TrackedBlock(kSizesB[i]);  // report: site-b
    for (void* block : blocksA)
        if (!block) return 80;
    ReleaseTracked(blocksB[1]);  // no longer reported
    DumpMemoryStats();
    for (void* block : blocksA) ReleaseTracked(block);
    ReleaseTracked(blocksB[0]);
    DumpMemoryStats();  // the registry is gone: only the pool report
    return 0;
}

}  // namespace msvc_client
