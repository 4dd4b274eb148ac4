/*
 * Rewrites one import slot of a loaded module so that its by-name dbghelp lookups yield wrappers,
 * which record the call, apply the switch a test has set and go on to the linked dbghelp. The
 * wrappers are plain callbacks without an object pointer, so counts, switches and the saved slot
 * live in file-level variables shared with DbgHelpSpy. The constructor clears the record before it
 * redirects the slot; the destructor turns the switches off and frees a waiting lookup before it
 * puts the slot back.
 */
#include "dbghelp_spy.h"

#include <dbghelp.h>
#include <string.h>

namespace korvane::test {

namespace {

DbgHelpCalls calls;
bool refuseInitialize = false;
int refusalsLeft = 0;
bool hideDbgHelp = false;
UINT terminateCode = 0;
bool walkWithoutSession = false;
// One-shot flag: the line lookup that swaps it back to 0 is the one that waits.
volatile LONG blockNextLine = 0;
// Null until the first BlockNextLineLookup, then reused by later ones.
HANDLE lineBlocked = nullptr, lineReleased = nullptr;  // manual-reset events
volatile LONG inside = 0;                              // threads inside a watched call

// Around each forwarder: counts the calls that start while another thread
// is still inside one.
struct Inside {
    // InterlockedIncrement returns the new value: with one thread inside, a second gets 2 and is
    // counted, while the first is not. The guard lives until the forwarder returns, so the real
    // dbghelp call is covered too.
    Inside() {
        if (InterlockedIncrement(&inside) > 1)
            InterlockedIncrement(reinterpret_cast<volatile LONG*>(&calls.overlapping));
    }
    ~Inside() { InterlockedDecrement(&inside); }
};

void WaitIfBlocked() {
    if (InterlockedExchange(&blockNextLine, 0) == 0) return;
    SetEvent(lineBlocked);
    WaitForSingleObject(lineReleased, 30000);
}

// `count` already includes the current call: call 1 goes to kept[0], call 8 to kept[7], and call 9
// is counted but its handle dropped.
void Keep(HANDLE (&kept)[DbgHelpCalls::kKept], int count, HANDLE process) {
    if (count <= DbgHelpCalls::kKept) kept[count - 1] = process;
}

using Walk = BOOL(WINAPI*)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID,
                           PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                           PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64);

// The standing refusal is tested first, so it uses up none of the counted ones. With refusalsLeft
// at 2, two calls fail and the third goes through.
bool Refused() {
    if (refuseInitialize) return true;
    if (refusalsLeft == 0) return false;
    --refusalsLeft;
    return true;
}

BOOL WINAPI SpyInitialize(HANDLE process, PCSTR path, BOOL invade) {
    Inside guard;
    // Recorded before the refusal is decided, so refused attempts show in the count and the kept
    // handles as well.
    Keep(calls.initialized, ++calls.initialize, process);
    if (Refused()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SymInitialize(process, path, invade);
}
BOOL WINAPI SpyCleanup(HANDLE process) {
    Inside guard;
    // Comes before the count and the real SymCleanup, neither of which is reached when a code is
    // set.
    if (terminateCode != 0) TerminateProcess(GetCurrentProcess(), terminateCode);
    Keep(calls.cleanedUp, ++calls.cleanup, process);
    return SymCleanup(process);
}
BOOL WINAPI SpyModuleInfo(HANDLE process, DWORD64 address, PIMAGEHLP_MODULE64 record) {
    Inside guard;
    ++calls.moduleInfo;
    return SymGetModuleInfo64(process, address, record);
}
BOOL WINAPI SpyFromAddr(HANDLE process, DWORD64 address, PDWORD64 displacement,
                        PSYMBOL_INFO record) {
    Inside guard;
    ++calls.fromAddr;
    return SymFromAddr(process, address, displacement, record);
}
BOOL WINAPI SpyLineFromAddr(HANDLE process, DWORD64 address, PDWORD displacement,
                            PIMAGEHLP_LINE64 record) {
    Inside guard;
    ++calls.lineFromAddr;
    // Waits with the guard held, so a watched call from another thread meanwhile counts as
    // overlapping.
    WaitIfBlocked();
    return SymGetLineFromAddr64(process, address, displacement, record);
}
BOOL WINAPI SpyWalk(DWORD machine, HANDLE process, HANDLE thread, LPSTACKFRAME64 frame,
                    PVOID context, PREAD_PROCESS_MEMORY_ROUTINE64 read,
                    PFUNCTION_TABLE_ACCESS_ROUTINE64 table, PGET_MODULE_BASE_ROUTINE64 base,
                    PTRANSLATE_ADDRESS_ROUTINE64 translate) {
    Inside guard;
    ++calls.stackWalk;
    // Saved before the substitution below, so a test still sees the null handle the module passed.
    calls.walkedProcess = process;
    calls.walkedContext = context;
    if (walkWithoutSession && process == nullptr) process = GetCurrentProcess();
    return StackWalk64(machine, process, thread, frame, context, read, table, base, translate);
}

struct Forwarder {
    const char* name;
    FARPROC forwarder;
};
const Forwarder forwarders[] = {
    {"SymInitialize", reinterpret_cast<FARPROC>(&SpyInitialize)},
    {"SymCleanup", reinterpret_cast<FARPROC>(&SpyCleanup)},
    {"SymGetModuleInfo64", reinterpret_cast<FARPROC>(&SpyModuleInfo)},
    {"SymFromAddr", reinterpret_cast<FARPROC>(&SpyFromAddr)},
    {"SymGetLineFromAddr64", reinterpret_cast<FARPROC>(&SpyLineFromAddr)},
    {"StackWalk64", reinterpret_cast<FARPROC>(&SpyWalk)},
};

// Compares the file name alone, ignoring case, so the folder dbghelp was loaded from does not
// matter.
bool IsDbgHelp(HMODULE module) {
    char path[MAX_PATH] = {};
    if (!GetModuleFileNameA(module, path, sizeof path)) return false;
    const char* base = strrchr(path, '\\');
    return _stricmp(base ? base + 1 : path, "dbghelp.dll") == 0;
}

using GetProcAddressFn = FARPROC(WINAPI*)(HMODULE, LPCSTR);
ULONG_PTR original = 0;  // the watched module's own GetProcAddress

FARPROC WINAPI SpyGetProcAddress(HMODULE module, LPCSTR name) {
    // GetProcAddress also takes an ordinal in the low 16 bits; strcmp on such a value would read
    // an invalid address.
    const bool byName = reinterpret_cast<ULONG_PTR>(name) > 0xFFFF;
    if (byName && IsDbgHelp(module)) {
        // Hides every dbghelp name, not just those in the table.
        if (hideDbgHelp) return nullptr;
        for (const Forwarder& f : forwarders)
            if (strcmp(name, f.name) == 0) return f.forwarder;
    }
    // Through the saved slot: when the watched module is this program, its
    // own GetProcAddress import is the redirected one.
    return reinterpret_cast<GetProcAddressFn>(original)(module, name);
}

ULONG_PTR* slot = nullptr;

// Import slots may lie on a read-only page, so it is made writable for the store and then given
// its former protection.
void WriteSlot(ULONG_PTR* target, ULONG_PTR value) {
    DWORD old = 0;
    VirtualProtect(target, sizeof *target, PAGE_READWRITE, &old);
    *target = value;
    VirtualProtect(target, sizeof *target, old, &old);
}

// The module's import slot for kernel32's GetProcAddress.
ULONG_PTR* FindGetProcAddressSlot(HMODULE module) {
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(
        base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name; ++d) {
        if (_stricmp(reinterpret_cast<char*>(base + d->Name), "kernel32.dll") != 0) continue;
        // The loader overwrites FirstThunk with addresses, while OriginalFirstThunk still leads to
        // the names. The two arrays run in step: the third name belongs to the third slot.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal has no name record to compare.
            if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<char*>(byName->Name), "GetProcAddress") == 0)
                return reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
        }
    }
    return nullptr;
}

}  // namespace

DbgHelpSpy::DbgHelpSpy(HMODULE module) : module_(module), installed_(false) {
    calls = DbgHelpCalls();
    refuseInitialize = false;
    refusalsLeft = 0;
    hideDbgHelp = false;
    walkWithoutSession = false;
    slot = module ? FindGetProcAddressSlot(module) : nullptr;
    if (!slot) return;
    // Must be saved before the slot changes, since SpyGetProcAddress calls through it from then
    // on.
    original = *slot;
    WriteSlot(slot, reinterpret_cast<ULONG_PTR>(&SpyGetProcAddress));
    installed_ = true;
}

DbgHelpSpy::~DbgHelpSpy() {
    refuseInitialize = false;
    refusalsLeft = 0;
    hideDbgHelp = false;
    terminateCode = 0;
    walkWithoutSession = false;
    ReleaseLineLookup();
    if (!installed_) return;
    // After an unload the module's slots are gone with it.
    HMODULE loaded = nullptr;
    // Fails and leaves `loaded` null when no module lies at that address. The unchanged reference
    // count keeps this check from holding the module in memory.
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(module_), &loaded);
    if (loaded == module_) WriteSlot(slot, original);
    slot = nullptr;
}

const DbgHelpCalls& DbgHelpSpy::Calls() const { return calls; }
// Clears the record but leaves the switches and the redirected slot as they are.
void DbgHelpSpy::Reset() { calls = DbgHelpCalls(); }
void DbgHelpSpy::RefuseInitialize(bool refuse) { refuseInitialize = refuse; }
void DbgHelpSpy::RefuseNextInitializes(int count) { refusalsLeft = count; }
void DbgHelpSpy::HideDbgHelp(bool hide) { hideDbgHelp = hide; }
void DbgHelpSpy::TerminateOnCleanup(UINT code) { terminateCode = code; }
void DbgHelpSpy::WalkWithoutSession(bool walk) { walkWithoutSession = walk; }

void DbgHelpSpy::BlockNextLineLookup() {
    if (lineBlocked == nullptr) {
        lineBlocked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        lineReleased = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    // Both events are reset before the flag is armed: a release left set from an earlier round
    // would let the next lookup straight through.
    ResetEvent(lineBlocked);
    ResetEvent(lineReleased);
    InterlockedExchange(&blockNextLine, 1);
}
bool DbgHelpSpy::WaitForBlockedLineLookup(DWORD ms) {
    // The event stays set once a lookup has arrived, so asking late or twice still gives true
    // until the next arming.
    return lineBlocked != nullptr && WaitForSingleObject(lineBlocked, ms) == WAIT_OBJECT_0;
}
void DbgHelpSpy::ReleaseLineLookup() {
    // Disarms first, so a lookup that has not arrived yet will not wait. The destructor calls this
    // even if no block was ever armed, hence the null check.
    InterlockedExchange(&blockNextLine, 0);
    if (lineReleased != nullptr) SetEvent(lineReleased);
}

}  // namespace korvane::test
