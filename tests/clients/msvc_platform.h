// msvc_platform.h - the few kernel32 calls and records the MSVC-ABI client
// needs, declared here: the client is built without the Windows headers and
// without a C run-time.
#ifndef KORVANE_MSVC_PLATFORM_H
#define KORVANE_MSVC_PLATFORM_H

#include <stddef.h>

namespace msvc_client {

struct MemoryRegion {  // MEMORY_BASIC_INFORMATION
    void* base;
    void* allocationBase;
    unsigned long allocationProtect;
    size_t regionSize;
    unsigned long state;
    unsigned long protect;
    unsigned long type;
};
constexpr unsigned long kMemFree = 0x10000;

struct ExceptionRecord {  // the head of EXCEPTION_RECORD
    unsigned long code;
};
constexpr unsigned long kAccessViolation = 0xC0000005;
constexpr long kContinueExecution = -1;
constexpr long kContinueSearch = 0;

// The x86 CONTEXT is 716 bytes; the client reads only Eip.
constexpr size_t kContextBytes = 0x2CC;
constexpr size_t kContextEipOffset = 0xB8;

using ThreadRoutine = unsigned long(__stdcall*)(void*);
using VectoredHandler = long(__stdcall*)(struct ::_EXCEPTION_POINTERS*);

}  // namespace msvc_client

// Completes the public header's forward declaration, as <winnt.h> would.
struct _EXCEPTION_POINTERS {
    msvc_client::ExceptionRecord* ExceptionRecord;
    unsigned char* ContextRecord;
};

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void* __stdcall CreateThread(void* attributes, size_t stackSize,
                                                   msvc_client::ThreadRoutine routine,
                                                   void* argument, unsigned long flags,
                                                   unsigned long* threadId);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle,
                                                                  unsigned long milliseconds);
__declspec(dllimport) int __stdcall GetExitCodeThread(void* thread, unsigned long* code);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) size_t
    __stdcall VirtualQuery(const void* address, msvc_client::MemoryRegion* region, size_t length);
__declspec(dllimport) void* __stdcall AddVectoredExceptionHandler(
    unsigned long first, msvc_client::VectoredHandler handler);
__declspec(dllimport) unsigned long __stdcall RemoveVectoredExceptionHandler(void* handle);
}

#endif
