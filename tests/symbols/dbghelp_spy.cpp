#include "dbghelp_spy.h"

#include <dbghelp.h>
#include <string.h>

namespace korvane::test {

namespace {

DbgHelpCalls calls;
bool refuseInitialize = false;

void Keep(HANDLE (&kept)[DbgHelpCalls::kKept], int count, HANDLE process) {
    if (count <= DbgHelpCalls::kKept) kept[count - 1] = process;
}

using Initialize = BOOL(WINAPI*)(HANDLE, PCSTR, BOOL);
using Cleanup = BOOL(WINAPI*)(HANDLE);
using ModuleInfo = BOOL(WINAPI*)(HANDLE, DWORD64, PIMAGEHLP_MODULE64);
using FromAddr = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFO);
using LineFromAddr = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);
using Walk = BOOL(WINAPI*)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
                           PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                           PTRANSLATE_ADDRESS_ROUTINE64);

BOOL WINAPI SpyInitialize(HANDLE process, PCSTR path, BOOL invade) {
    Keep(calls.initialized, ++calls.initialize, process);
    if (refuseInitialize) return FALSE;
    return SymInitialize(process, path, invade);
}
BOOL WINAPI SpyCleanup(HANDLE process) {
    Keep(calls.cleanedUp, ++calls.cleanup, process);
    return SymCleanup(process);
}
BOOL WINAPI SpyModuleInfo(HANDLE process, DWORD64 address, PIMAGEHLP_MODULE64 record) {
    ++calls.moduleInfo;
    return SymGetModuleInfo64(process, address, record);
}
BOOL WINAPI SpyFromAddr(HANDLE process, DWORD64 address, PDWORD64 displacement, PSYMBOL_INFO record) {
    ++calls.fromAddr;
    return SymFromAddr(process, address, displacement, record);
}
BOOL WINAPI SpyLineFromAddr(HANDLE process, DWORD64 address, PDWORD displacement, PIMAGEHLP_LINE64 record) {
    ++calls.lineFromAddr;
    return SymGetLineFromAddr64(process, address, displacement, record);
}
BOOL WINAPI SpyWalk(DWORD machine, HANDLE process, HANDLE thread, LPSTACKFRAME64 frame, PVOID context,
                    PREAD_PROCESS_MEMORY_ROUTINE64 read, PFUNCTION_TABLE_ACCESS_ROUTINE64 table,
                    PGET_MODULE_BASE_ROUTINE64 base, PTRANSLATE_ADDRESS_ROUTINE64 translate) {
    ++calls.stackWalk;
    calls.walkedProcess = process;
    calls.walkedContext = context;
    return StackWalk64(machine, process, thread, frame, context, read, table, base, translate);
}

struct Redirect {
    const char* name;
    void* forwarder;
    ULONG_PTR* slot;
    ULONG_PTR original;
};
Redirect redirects[] = {
    {"SymInitialize", reinterpret_cast<void*>(&SpyInitialize), nullptr, 0},
    {"SymCleanup", reinterpret_cast<void*>(&SpyCleanup), nullptr, 0},
    {"SymGetModuleInfo64", reinterpret_cast<void*>(&SpyModuleInfo), nullptr, 0},
    {"SymFromAddr", reinterpret_cast<void*>(&SpyFromAddr), nullptr, 0},
    {"SymGetLineFromAddr64", reinterpret_cast<void*>(&SpyLineFromAddr), nullptr, 0},
    {"StackWalk64", reinterpret_cast<void*>(&SpyWalk), nullptr, 0},
};

void WriteSlot(ULONG_PTR* slot, ULONG_PTR value) {
    DWORD old = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old, &old);
}

// The module's import slots for dbghelp, matched to the watched names.
int FindSlots(HMODULE module) {
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int found = 0;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        if (_stricmp(reinterpret_cast<char*>(base + d->Name), "dbghelp.dll") != 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            for (Redirect& r : redirects) {
                if (strcmp(reinterpret_cast<char*>(byName->Name), r.name) != 0) continue;
                r.slot = reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
                ++found;
            }
        }
    }
    return found;
}

}  // namespace

DbgHelpSpy::DbgHelpSpy(HMODULE module) : module_(module), installed_(false) {
    calls = DbgHelpCalls();
    refuseInitialize = false;
    if (!module || FindSlots(module) != static_cast<int>(sizeof redirects / sizeof redirects[0])) return;
    for (Redirect& r : redirects) {
        r.original = *r.slot;
        WriteSlot(r.slot, reinterpret_cast<ULONG_PTR>(r.forwarder));
    }
    installed_ = true;
}

DbgHelpSpy::~DbgHelpSpy() {
    refuseInitialize = false;
    if (!installed_) return;
    // After an unload the module's slots are gone with it.
    HMODULE loaded = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(module_), &loaded);
    if (loaded == module_)
        for (Redirect& r : redirects) WriteSlot(r.slot, r.original);
    for (Redirect& r : redirects) r.slot = nullptr;
}

const DbgHelpCalls& DbgHelpSpy::Calls() const { return calls; }
void DbgHelpSpy::Reset() { calls = DbgHelpCalls(); }
void DbgHelpSpy::RefuseInitialize(bool refuse) { refuseInitialize = refuse; }

}  // namespace korvane::test
