// platform.cpp - the Windows and C run-time services behind platform.h.
#include "module/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

namespace korvane::os {

// The per-thread owner flag. Placed in a .tls$ section, which the linker
// gathers between _tls_start and _tls_end: the template of every thread's
// static TLS block.
__attribute__((section(".tls$"))) int bFastMemAlloc = 0;

namespace {
uint32_t commitFaultCountdown = 0;
bool heapFault = false;

bool CommitFaultFires() {
    if (commitFaultCountdown == 0) return false;
    return --commitFaultCountdown == 0;
}
}  // namespace

void* ReserveAddressSpace(uint32_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_READWRITE);
}

bool CommitReadWrite(void* address, uint32_t bytes) {
    if (CommitFaultFires()) return false;
    return VirtualAlloc(address, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void YieldTimeSlice() { Sleep(0); }

void DebugOutput(const char* text) { OutputDebugStringA(text); }

void* HeapAllocate(uint32_t bytes) {
    if (heapFault) return nullptr;
    return malloc(bytes);
}

void HeapFree(void* block) { free(block); }

// MinGW's own C99 formatter (C++ code gets it by default): exact %g
// rounding, and a true bound on what it writes.
void FormatBounded(char* target, uint32_t room, const char* format, va_list arguments) {
    if (room == 0) return;
    __mingw_vsnprintf(target, room, format, arguments);
    target[room - 1] = '\0';
}

void DisableThreadNotifications(void* module) {
    DisableThreadLibraryCalls(static_cast<HMODULE>(module));
}

void FailCommitAfter(uint32_t nth) { commitFaultCountdown = nth; }
void FailHeap(bool refuse) { heapFault = refuse; }

}  // namespace korvane::os
