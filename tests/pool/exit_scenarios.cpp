// exit_scenarios.exe MODE - main returns while other threads are inside
// Korvane's locks, and a client module (exit_module.dll) allocates at its
// detach. ExitProcess ends those threads wherever they are: a lock one of
// them held stays held, and the module's calls must not wait for it. The
// process must end; process_exit_test.cpp runs it again and again with a
// time bound.
//   pool   eight threads release the owner's pool blocks (the deferred list's
//          lock); the module makes and releases 9,000 pool blocks
//   heap   eight threads make and release 40,000-byte and 16-byte heap
//          blocks (the checked DLL's heap records and quarantine); the
//          module releases one
#include <windows.h>

#include <cstdio>
#include <cstring>

extern "C" __declspec(dllimport) void SetExitDuty(long what, void* block);

namespace {

constexpr int kThreads = 8;
constexpr int kBlocksEach = 200000;

void** poolBlocks[kThreads];

DWORD WINAPI ReleasePoolBlocks(void* share) {
    void** blocks = static_cast<void**>(share);
    for (int i = 0; i < kBlocksEach; ++i) operator delete(blocks[i]);
    return 0;
}

// Not the owner: small blocks are heap blocks too, and cost less around
// the locks than large ones, so that a thread is more often inside one.
DWORD WINAPI ChurnHeapBlocks(void*) {
    for (;;) {
        operator delete(operator new(40000));
        for (int i = 0; i < 8; ++i) operator delete(operator new(16));
    }
}

// The threads' first blocks are on their way when main returns: a short
// wait, different from run to run, places the exit anywhere in their work.
void ReturnSoon() { Sleep(5 + GetTickCount() % 11); }

int Pool() {
    // This thread is the owner: its blocks are pool blocks, released by the
    // other threads onto the deferred list.
    for (void**& share : poolBlocks) {
        share = static_cast<void**>(HeapAlloc(GetProcessHeap(), 0, kBlocksEach * sizeof(void*)));
        for (int i = 0; i < kBlocksEach; ++i) share[i] = operator new(24);
    }
    SetExitDuty(1, nullptr);
    for (void** share : poolBlocks)
        CloseHandle(CreateThread(nullptr, 0, ReleasePoolBlocks, share, 0, nullptr));
    ReturnSoon();
    return 0;
}

int Heap() {
    static void* owned = operator new(8);  // this thread owns the pool
    SetExitDuty(2, operator new(40000));
    for (int t = 0; t < kThreads; ++t)
        CloseHandle(CreateThread(nullptr, 0, ChurnHeapBlocks, nullptr, 0, nullptr));
    ReturnSoon();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "pool") == 0) return Pool();
    if (argc == 2 && std::strcmp(argv[1], "heap") == 0) return Heap();
    std::fprintf(stderr, "usage: exit_scenarios pool|heap\n");
    return 2;
}
