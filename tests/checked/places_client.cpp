// places_client - repeated misuse, for one full report per place and the
// suppressions (check_places_client.sh).
//   places_client repeat N   N double deletes of one block, from one line
//   places_client two        two double deletes, from two lines
//   places_client suppress   two leaks (one made by ThirdPartyLeak), a
//                            double delete and an invalid delete
//   places_client thread     a double delete on a thread of its own
//   places_client            no misuse, no leak
#include <windows.h>

#include <cstdlib>
#include <cstring>

static void* volatile kept[2];

static __attribute__((noinline)) void Release(void* block) {
    operator delete(block);  // places: release
}

static __attribute__((noinline)) void ThirdPartyLeak() { kept[0] = operator new(24); }
static __attribute__((noinline)) void OwnLeak() { kept[1] = operator new(40); }

static DWORD WINAPI ThreadRoutine(void* block) {
    Release(block);  // places: thread
    return 0;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    // Of a class that neither leak's size shares, in either DLL (the checked
    // one serves n bytes from the class of n + 1): a leak must not take the
    // released block, whose next release would then be its owner's.
    void* block = operator new(64);
    Release(block);
    if (std::strcmp(mode, "repeat") == 0) {
        const int times = argc > 2 ? std::atoi(argv[2]) : 50;
        for (int i = 0; i < times; ++i) Release(block);  // places: loop
    } else if (std::strcmp(mode, "two") == 0) {
        Release(block);  // places: first
        Release(block);  // places: second
    } else if (std::strcmp(mode, "thread") == 0) {
        HANDLE thread = CreateThread(nullptr, 0, ThreadRoutine, block, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    } else if (std::strcmp(mode, "suppress") == 0) {
        ThirdPartyLeak();
        OwnLeak();       // places: own leak
        Release(block);  // places: suppressed
        // The process heap's own: a malloc'ed block would be a mismatched
        // release now that the checked DLL watches malloc.
        void* foreign = HeapAlloc(GetProcessHeap(), 0, 16);
        Release(foreign);  // places: foreign
        HeapFree(GetProcessHeap(), 0, foreign);
    }
    return 0;
}
