// platform_checked.cpp - the Windows services behind platform.h that only the
// checked build calls; kept apart so the release image does not carry them.
#include "module/platform.h"

#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace korvane::os {

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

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
