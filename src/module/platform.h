// platform.h - the one layer through which Korvane reaches the operating
// system and the C run-time. No other file of the library calls an OS
// function or includes <windows.h>.
//
// Contract, service by service:
//   ReserveAddressSpace  reserves (never commits) `bytes` of address space
//                        with read-write access for later commits, at an
//                        address the OS chooses (64 KiB aligned); null when
//                        refused.
//   CommitReadWrite      commits `bytes` at `address` inside a reservation;
//                        true when the pages can now be read and written.
//   AtomicExchange       stores `value` into `*word` and gives the previous
//                        value, with a full barrier.
//   YieldTimeSlice       gives up the rest of the calling thread's slice.
//   DebugOutput          sends one zero-terminated message to the debugger
//                        output stream; lost when nobody listens.
//   HeapAllocate/Free    the C run-time heap (malloc/free); null on refusal.
//   FormatBounded        printf-style formatting (%d signed 32-bit, %s, %g
//                        of a double with exact rounding) into `room` bytes,
//                        cut to room - 1 characters and always terminated;
//                        allocates nothing.
//   ThreadFlagSlot       the calling thread's own 32-bit flag in the module's
//                        static TLS: zero at thread start, no code runs at
//                        thread start or end.
//   DisableThreadNotifications  stops thread attach/detach calls to a module.
//   RecursiveLock        a critical section: InitializeLock once before any
//                        Enter; the holder may enter again; never deleted.
//   IsUnreadable         true when `bytes` at `address` cannot be read; the
//                        test itself never faults.
//   LowerCharacter       one character (as an unsigned byte value) in lower
//                        case, by the user-interface library's rules.
//   CurrentStackBounds   the calling thread's stack: [low, high).
//   RegisterExitRoutine  adds `routine` to the run-time library's exit list of
//                        this module (atexit): it runs at unload or process
//                        exit, most recent registration first.
//
// Fault switches let tests make the OS refuse: they change nothing until set.
#ifndef KORVANE_PLATFORM_H
#define KORVANE_PLATFORM_H

#include <stdarg.h>
#include <stdint.h>

namespace korvane::os {

void* ReserveAddressSpace(uint32_t bytes);
bool CommitReadWrite(void* address, uint32_t bytes);

inline uint32_t AtomicExchange(volatile uint32_t* word, uint32_t value) {
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}
void YieldTimeSlice();

void DebugOutput(const char* text);

void* HeapAllocate(uint32_t bytes);
void HeapFree(void* block);

void FormatBounded(char* target, uint32_t room, const char* format, va_list arguments);

void DisableThreadNotifications(void* module);

struct RecursiveLock {
    alignas(4) unsigned char storage[24];  // a CRITICAL_SECTION
};
void InitializeLock(RecursiveLock& lock);
void EnterLock(RecursiveLock& lock);
void LeaveLock(RecursiveLock& lock);

bool IsUnreadable(const void* address, uint32_t bytes);
char LowerCharacter(char c);
void CurrentStackBounds(uintptr_t* low, uintptr_t* high);
void RegisterExitRoutine(void (*routine)());

// ---- Fault switches (tests only) ------------------------------------------
// The `nth` commit from now on is refused (1 = the next one); 0 disarms.
void FailCommitAfter(uint32_t nth);
// While set, HeapAllocate refuses every request.
void FailHeap(bool refuse);

// ---- Static thread-local storage ------------------------------------------
// The flag lives in the image's .tls section, so the loader gives every
// thread a zero-filled copy of its own. It is reached through the TEB's TLS
// array (fs:[0x2C]) at this module's _tls_index, which costs three loads and
// no call; GCC's thread_local would be emulated TLS with a call per access.
extern "C" char _tls_start;
extern "C" unsigned long _tls_index;
extern int bFastMemAlloc;

inline int* ThreadFlagSlot() {
    char** tlsArray;
    __asm__("movl %%fs:0x2c, %0" : "=r"(tlsArray));
    return reinterpret_cast<int*>(tlsArray[_tls_index] +
        (reinterpret_cast<char*>(&bFastMemAlloc) - &_tls_start));
}

}  // namespace korvane::os

#endif  // KORVANE_PLATFORM_H
