// platform_checked.cpp - the Windows services behind platform.h that only the
// checked build calls; kept apart so the release image does not carry them.
#include "module/platform.h"

#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace korvane::os {

// The PEB's LoaderLock is the loader's critical section; its owner is the
// thread that is loading or unloading a module right now.
bool InsideLoader() {
    const char* peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const RTL_CRITICAL_SECTION* loaderLock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + 0xA0);
    if (loaderLock == nullptr) return false;
    return reinterpret_cast<uintptr_t>(loaderLock->OwningThread) == GetCurrentThreadId();
}

void OwnModuleRange(uintptr_t* low, uintptr_t* high) {
    const char* base = reinterpret_cast<const char*>(&__ImageBase);
    __asm__("" : "+r"(base));  // the headers lie past the DOS header, in the same image
    const IMAGE_NT_HEADERS* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    *low = reinterpret_cast<uintptr_t>(base);
    *high = *low + headers->OptionalHeader.SizeOfImage;
}

}  // namespace korvane::os

namespace korvane::os {

bool ReadEnvironment(const char* name, char* value, uint32_t room) {
    const DWORD length = GetEnvironmentVariableA(name, value, room);
    return length != 0 && length < room;
}

void* OpenAppendFile(const char* path) {
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

bool AppendToFile(void* file, const char* text) {
    DWORD length = 0;
    while (text[length] != '\0') ++length;
    DWORD written = 0;
    return WriteFile(static_cast<HANDLE>(file), text, length, &written, nullptr) && written == length;
}

void RuntimeLibraryRange(uintptr_t* low, uintptr_t* high) {
    *low = *high = 0;
    // This module's malloc is an import stub of its own: the run-time is
    // found by name (MinGW's C run-time, or the universal one).
    HMODULE runtime = GetModuleHandleA("msvcrt.dll");
    if (runtime == nullptr) runtime = GetModuleHandleA("ucrtbase.dll");
    if (runtime == nullptr) return;
    const char* base = reinterpret_cast<const char*>(runtime);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    *low = reinterpret_cast<uintptr_t>(base);
    *high = *low + headers->OptionalHeader.SizeOfImage;
}

bool DebuggerAttached() { return IsDebuggerPresent() != 0; }

void RaiseBreakpoint() { DebugBreak(); }

bool ProtectNoAccess(void* address, uint32_t bytes) {
    DWORD previous = 0;
    return VirtualProtect(address, bytes, PAGE_NOACCESS, &previous) != 0;
}

namespace {

void (*accessFaultHandler)(const AccessFault& fault);
void* accessFaultEntry;

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    // ExceptionInformation[0]: 0 a read, 1 a write, 8 an execution.
    const AccessFault fault{static_cast<uintptr_t>(record.ExceptionInformation[1]),
                            record.ExceptionInformation[0] == 1,
                            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record.ExceptionAddress)), pointers};
    accessFaultHandler(fault);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool AddAccessFaultHandler(void (*handler)(const AccessFault& fault)) {
    accessFaultHandler = handler;
    accessFaultEntry = AddVectoredExceptionHandler(1, OnException);
    return accessFaultEntry != nullptr;
}

void RemoveAccessFaultHandler() {
    if (accessFaultEntry != nullptr) RemoveVectoredExceptionHandler(accessFaultEntry);
    accessFaultEntry = nullptr;
}

}  // namespace korvane::os
