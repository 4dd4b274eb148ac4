// msvc_leak_client - an MSVC-ABI program (clang-cl, lld-link, Korvane.lib,
// no C run-time) with known leaks, for the checked DLL's leak report: three
// 40-byte blocks from one call site on the main thread, and one 100-byte
// block on a thread of its own. It writes both threads' ids to the debugger
// output, for check_msvc_leak_client.sh to find in the report.
#include <stddef.h>

#include "Korvane.h"

extern "C" {
__declspec(dllimport) void* __stdcall CreateThread(void*, size_t, unsigned long(__stdcall*)(void*),
                                                   void*, unsigned long, unsigned long*);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void*, unsigned long);
__declspec(dllimport) int __stdcall CloseHandle(void*);
__declspec(dllimport) unsigned long __stdcall GetCurrentThreadId();
__declspec(dllimport) void __stdcall ExitProcess(unsigned int);
}

namespace {

void* volatile kept;
volatile int count = 3;  // a loop that stays a loop: one call site

__declspec(noinline) void LeakThree() {
    for (int i = 0; i < count; ++i) kept = operator new(40);  // leak: three
}

unsigned long __stdcall LeakOnThisThread(void*) {
    DebugTraceMMgr("msvc_leak_client: worker thread %d\n", static_cast<int>(GetCurrentThreadId()));
    kept = operator new(100);  // leak: worker
    return 0;
}

}  // namespace

extern "C" void ClientMain() {
    DebugTraceMMgr("msvc_leak_client: main thread %d\n", static_cast<int>(GetCurrentThreadId()));
    LeakThree();  // leak: main
    void* worker = CreateThread(nullptr, 0, LeakOnThisThread, nullptr, 0, nullptr);
    WaitForSingleObject(worker, 0xFFFFFFFF);
    CloseHandle(worker);
    ExitProcess(0);
}
