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
void* reservationPlace = nullptr;
bool heapFault = false;
uint32_t heapRequests = 0;

bool CommitFaultFires() {
    if (commitFaultCountdown == 0) return false;
    return --commitFaultCountdown == 0;
}
}  // namespace

void* ReserveAddressSpace(uint32_t bytes) {
    void* place = reservationPlace;
    reservationPlace = nullptr;
    return VirtualAlloc(place, bytes, MEM_RESERVE, PAGE_READWRITE);
}

void ReleaseAddressSpace(void* reservation) { VirtualFree(reservation, 0, MEM_RELEASE); }

bool CommitReadWrite(void* address, uint32_t bytes) {
    if (CommitFaultFires()) return false;
    return VirtualAlloc(address, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void YieldTimeSlice() { Sleep(0); }

void DebugOutput(const char* text) { OutputDebugStringA(text); }

void* HeapAllocate(uint32_t bytes) {
    ++heapRequests;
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

static_assert(sizeof(RecursiveLock) == sizeof(CRITICAL_SECTION), "lock storage");

void InitializeLock(RecursiveLock& lock) {
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.storage));
}
void EnterLock(RecursiveLock& lock) {
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.storage));
}
void LeaveLock(RecursiveLock& lock) {
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.storage));
}

bool IsUnreadable(const void* address, uint32_t bytes) { return IsBadReadPtr(address, bytes) != 0; }

namespace {
using CharLowerEntry = LPSTR(WINAPI*)(LPSTR);
CharLowerEntry charLower;  // found at the first byte from 0x80 up

// user32.dll is not imported: a console program that loads it no longer
// receives the log-off and shut-down console events. It is loaded only when
// a byte outside ASCII needs the code page's rules, never at load time.
__attribute__((noinline)) CharLowerEntry FindCharLower() {
    CharLowerEntry found = __atomic_load_n(&charLower, __ATOMIC_ACQUIRE);
    if (found) return found;
    HMODULE user32 = GetModuleHandleA("user32.dll");
    if (!user32) user32 = LoadLibraryExA("user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!user32) user32 = LoadLibraryA("user32.dll");
    if (user32)
        found = reinterpret_cast<CharLowerEntry>(reinterpret_cast<void*>(GetProcAddress(user32, "CharLowerA")));
    __atomic_store_n(&charLower, found, __ATOMIC_RELEASE);
    return found;
}
}  // namespace

// ASCII by hand, which is what CharLowerA gives for it in every code page;
// other bytes by CharLowerA's single-character form: the character in the
// low word of the "string" pointer, the result likewise. Without user32 such
// a byte stays as it is.
char LowerCharacter(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x80) return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : c;
    CharLowerEntry lower = FindCharLower();
    if (!lower) return c;
    const uintptr_t value = byte;
    return static_cast<char>(reinterpret_cast<uintptr_t>(lower(reinterpret_cast<LPSTR>(value))) & 0xFF);
}

void CurrentStackBounds(uintptr_t* low, uintptr_t* high) {
    const NT_TIB* tib;
    __asm__("movl %%fs:0x18, %0" : "=r"(tib));  // the TEB's own address
    *low = reinterpret_cast<uintptr_t>(tib->StackLimit);
    *high = reinterpret_cast<uintptr_t>(tib->StackBase);
}

// In a DLL, MinGW's atexit fills the module's own list, which its CRT runs at
// process detach.
void RegisterExitRoutine(void (*routine)()) { atexit(routine); }

void FailCommitAfter(uint32_t nth) { commitFaultCountdown = nth; }
void ReserveNextAt(void* address) { reservationPlace = address; }
void FailHeap(bool refuse) { heapFault = refuse; }
uint32_t HeapRequestCount() { return heapRequests; }

}  // namespace korvane::os
