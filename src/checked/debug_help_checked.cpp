// debug_help_checked.cpp - the dbghelp calls that only the checked build
// makes, kept apart so the release image does not carry them.
#include "symbols/debug_help.h"

#include <windows.h>
#define PSAPI_VERSION 2  // kernel32's K32 names, not psapi.dll's
#include <dbghelp.h>
#include <psapi.h>

namespace korvane::debug_help {
namespace {

constexpr DWORD kModuleRoom = 512;

using Refresh = BOOL(WINAPI*)(HANDLE);
using ModuleBase = DWORD64(WINAPI*)(HANDLE, DWORD64);
using LoadModule = DWORD64(WINAPI*)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64, DWORD, PMODLOAD_DATA, DWORD);

template <class Entry>
Entry Find(const char* name) {
    return reinterpret_cast<Entry>(FindEntryPoint(name));
}

DWORD ImageSize(HMODULE module) {
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew)->OptionalHeader.SizeOfImage;
}

// Wine's SymRefreshModuleList takes in no new PE module, so the modules the
// session does not know are added one by one: the loader's list is read
// (under the loader lock, which this thread may already hold) and each image
// file is mapped by dbghelp; no module is loaded, no other thread awaited.
void AddUnknownModules(HANDLE process, ModuleBase moduleBase, LoadModule loadModule) {
    static HMODULE modules[kModuleRoom];  // callers hold the symbol handler's lock
    DWORD bytes = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) return;
    const DWORD count = bytes / sizeof(HMODULE) < kModuleRoom ? bytes / sizeof(HMODULE) : kModuleRoom;
    for (DWORD i = 0; i < count; ++i) {
        const DWORD64 base = reinterpret_cast<uintptr_t>(modules[i]);
        if (moduleBase(process, base) != 0) continue;
        char path[MAX_PATH];
        if (GetModuleFileNameA(modules[i], path, MAX_PATH) == 0) continue;
        loadModule(process, nullptr, path, nullptr, base, ImageSize(modules[i]), nullptr, 0);
    }
}

}  // namespace

// SymRefreshModuleList is published by dbghelp since 6.5; an older one
// keeps the modules it has.
void RefreshModules(void* process) {
    if (auto refresh = Find<Refresh>("SymRefreshModuleList")) refresh(process);
    auto moduleBase = Find<ModuleBase>("SymGetModuleBase64");
    auto loadModule = Find<LoadModule>("SymLoadModuleEx");
    if (moduleBase != nullptr && loadModule != nullptr) AddUnknownModules(process, moduleBase, loadModule);
}

}  // namespace korvane::debug_help
