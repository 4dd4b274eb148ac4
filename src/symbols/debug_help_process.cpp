// debug_help_process.cpp - the debug-help door's services for another
// process's modules, which only the other-process resolver calls
// (symbols/process_frames.h); kept apart so that the DLL does not carry them.
#include "symbols/debug_help.h"

#include <windows.h>
// kernel32's K32 forms of psapi's functions (Windows 7 on): no psapi.dll.
#define PSAPI_VERSION 2
#include <psapi.h>

namespace korvane::debug_help {

// The other process's loader list, read through its memory.
uint32_t ListModules(void* process, uintptr_t* bases, uint32_t room) {
    HMODULE modules[1024];
    DWORD bytes = 0;
    if (!EnumProcessModules(process, modules, sizeof modules, &bytes)) return 0;
    const uint32_t count = bytes / sizeof(HMODULE);
    const uint32_t listed = count < 1024 ? count : 1024;
    for (uint32_t i = 0; i < listed && i < room; ++i)
        bases[i] = reinterpret_cast<uintptr_t>(modules[i]);
    return listed;
}

bool ModulePath(void* process, uintptr_t base, char* path, uint32_t room) {
    constexpr DWORD kRoom = 32768;  // a long path; from the process heap, not the stack
    WCHAR* wide = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, kRoom * sizeof(WCHAR)));
    if (wide == nullptr) return false;
    const DWORD length =
        GetModuleFileNameExW(process, reinterpret_cast<HMODULE>(base), wide, kRoom);
    const int bytes = length != 0 && length < kRoom - 1
                          ? WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), path,
                                                static_cast<int>(room) - 1, nullptr, nullptr)
                          : 0;
    HeapFree(GetProcessHeap(), 0, wide);
    if (bytes <= 0) return false;
    path[bytes] = '\0';
    return true;
}

}  // namespace korvane::debug_help
