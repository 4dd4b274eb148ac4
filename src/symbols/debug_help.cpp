// debug_help.cpp - dbghelp and the handles it is given, behind debug_help.h.
//
// dbghelp's entry points are found at the first call that needs them, in
// the library that debug_help_library.h gives: loaded then (release build),
// or imported (checked build).
#include "symbols/debug_help.h"

#include <string.h>
#include <windows.h>
#include <dbghelp.h>

#include "module/compiler.h"
#include "module/platform.h"
#include "symbols/debug_help_library.h"
#include "module/spin.h"

namespace korvane::debug_help {

namespace {

// The entry points the library calls; decltype names each one's type
// without referring to the import.
struct Entries {
    decltype(&SymGetOptions) pGetOptions;
    decltype(&SymSetOptions) pSetOptions;
    decltype(&SymInitialize) pInitialize;
    decltype(&SymCleanup) pCleanup;
    decltype(&SymGetModuleInfo64) pModuleInfo;
    decltype(&SymFromAddr) pFromAddr;
    decltype(&SymGetLineFromAddr64) pLineFromAddr;
    decltype(&StackWalk64) pStackWalk;
    decltype(&SymFunctionTableAccess64) pFunctionTableAccess;
    decltype(&SymGetModuleBase64) pModuleBase;
};

enum : uint32_t { kUnbound, kBinding, kBound, kMissing };
uint32_t bindState = kUnbound;
HMODULE library;
Entries entries;

template <typename Entry>
bool Find(Entry& entry, const char* name) {
    entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return entry != nullptr;
}

// Every entry point or none: an old dbghelp that lacks one serves nothing.
bool FindAll() {
    return Find(entries.pGetOptions, "SymGetOptions") &&
           Find(entries.pSetOptions, "SymSetOptions") &&
           Find(entries.pInitialize, "SymInitialize") && Find(entries.pCleanup, "SymCleanup") &&
           Find(entries.pModuleInfo, "SymGetModuleInfo64") &&
           Find(entries.pFromAddr, "SymFromAddr") &&
           Find(entries.pLineFromAddr, "SymGetLineFromAddr64") &&
           Find(entries.pStackWalk, "StackWalk64") &&
           Find(entries.pFunctionTableAccess, "SymFunctionTableAccess64") &&
           Find(entries.pModuleBase, "SymGetModuleBase64");
}

uint32_t BindVerdict() {
    void* found = nullptr;
    switch (FindDebugHelpLibrary(&found)) {
    case LibraryFound::kNotNow:
        return kUnbound;
    case LibraryFound::kMissing:
        return kMissing;
    case LibraryFound::kFound:
        break;
    }
    library = static_cast<HMODULE>(found);
    return FindAll() ? kBound : kMissing;
}

// One thread binds; one that comes meanwhile waits for its verdict, except
// inside the module loader: the binder may itself be waiting for the loader
// lock that this thread holds, so that call finds no dbghelp. A binding that
// could not load the library now leaves it unbound for a later call; at
// exit the wait is bounded, for the binding thread may have been ended. The
// library stays loaded for the life of the process (freeing it would mean a
// FreeLibrary inside this module's own unload).
KORVANE_NOINLINE const Entries* Bind() {
    uint32_t expected = kUnbound;
    if (__atomic_compare_exchange_n(&bindState, &expected, kBinding, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE))
        __atomic_store_n(&bindState, BindVerdict(), __ATOMIC_RELEASE);
    spin::Waiter waiter;
    while (__atomic_load_n(&bindState, __ATOMIC_ACQUIRE) == kBinding) {
        if (os::InsideLoader()) return nullptr;
        if (!waiter.Pause()) return nullptr;  // at exit, the binding thread was ended: no dbghelp
    }
    return __atomic_load_n(&bindState, __ATOMIC_ACQUIRE) == kBound ? &entries : nullptr;
}

// dbghelp's entry points; null when it cannot be loaded.
inline const Entries* DbgHelp() {
    if (KORVANE_LIKELY(__atomic_load_n(&bindState, __ATOMIC_ACQUIRE) == kBound)) return &entries;
    return Bind();
}

// IMAGEHLP_MODULE64 as dbghelp first published it, ending with
// LoadedImageName. MinGW's header declares the later, longer record;
// dbghelp tells the two apart by SizeOfStruct.
struct EarlyModuleRecord {
    DWORD SizeOfStruct;
    DWORD64 BaseOfImage;
    DWORD ImageSize;
    DWORD TimeDateStamp;
    DWORD CheckSum;
    DWORD NumSyms;
    SYM_TYPE SymType;
    CHAR ModuleName[32];
    CHAR ImageName[256];
    CHAR LoadedImageName[256];
};
static_assert(sizeof(EarlyModuleRecord) == 584, "early IMAGEHLP_MODULE64 layout");
static_assert(sizeof(IMAGEHLP_LINE64) == 24, "IMAGEHLP_LINE64 layout");
static_assert(sizeof(CONTEXT) == kContextBytes && alignof(CONTEXT) <= 4, "CONTEXT storage");
static_assert(sizeof(STACKFRAME64) == kStackFrameBytes && alignof(STACKFRAME64) <= 8,
              "STACKFRAME64 storage");
static_assert(sizeof(EXCEPTION_POINTERS) == 2 * sizeof(void*), "EXCEPTION_POINTERS storage");

constexpr DWORD kNameRoom = 1000;

union SymbolRecord {
    SYMBOL_INFO info;
    char bytes[sizeof(SYMBOL_INFO) + kNameRoom];
};

void SetFlat(ADDRESS64& address, DWORD offset) {
    address.Offset = offset;  // zero-extended
    address.Segment = 0;
    address.Mode = AddrModeFlat;
}

}  // namespace

void* CurrentProcess() { return GetCurrentProcess(); }

void* DuplicateCurrentProcess() {
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &own, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return own;
}

void CloseProcess(void* process) { CloseHandle(process); }

void AddHandlerOptions(uint32_t bits) {
    if (const Entries* dbghelp = DbgHelp()) dbghelp->pSetOptions(dbghelp->pGetOptions() | bits);
}

bool InitializeHandler(void* process) {
    const Entries* dbghelp = DbgHelp();
    return dbghelp && dbghelp->pInitialize(process, nullptr, TRUE) != FALSE;
}

void CleanupHandler(void* process) {
    if (const Entries* dbghelp = DbgHelp()) dbghelp->pCleanup(process);
}

bool Bound() { return __atomic_load_n(&bindState, __ATOMIC_ACQUIRE) == kBound; }

void* FindEntryPoint(const char* name) {
    if (!DbgHelp()) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}

bool FindModuleImage(void* process, uint64_t address, CSymString& image) {
    const Entries* dbghelp = DbgHelp();
    if (!dbghelp) return false;
    EarlyModuleRecord record;
    memset(&record, 0, sizeof record);
    record.SizeOfStruct = sizeof record;
    if (!dbghelp->pModuleInfo(process, address, reinterpret_cast<IMAGEHLP_MODULE64*>(&record)))
        return false;
    image.Set(record.ImageName);
    return true;
}

bool FindSymbolName(void* process, uint64_t address, CSymString& name) {
    const Entries* dbghelp = DbgHelp();
    if (!dbghelp) return false;
    SymbolRecord record;
    memset(&record, 0, sizeof record);
    record.info.SizeOfStruct = sizeof(SYMBOL_INFO);
    record.info.MaxNameLen = kNameRoom;
    if (!dbghelp->pFromAddr(process, address, nullptr, &record.info)) return false;
    name.Set(record.info.Name);
    return true;
}

bool FindSourceLine(void* process, uint64_t address, CSymString* file, int* line) {
    const Entries* dbghelp = DbgHelp();
    if (!dbghelp) return false;
    IMAGEHLP_LINE64 record;
    memset(&record, 0, sizeof record);
    record.SizeOfStruct = sizeof record;
    DWORD displacement = 0;
    if (!dbghelp->pLineFromAddr(process, address, &displacement, &record)) return false;
    if (line) *line = static_cast<int>(record.LineNumber);
    if (file) file->Set(record.FileName);
    return true;
}

namespace {
union WideSymbolRecord {
    SYMBOL_INFOW info;
    char bytes[sizeof(SYMBOL_INFOW) + kNameRoom * sizeof(WCHAR)];
};

void SetUtf8(CSymString& target, const WCHAR* text) {
    char utf8[sizeof target.szText * 3];
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (bytes <= 0) return target.Set("?");
    // Cut where a whole character ends, as CSymString keeps 1,023 bytes.
    int end = bytes - 1;
    if (end > static_cast<int>(sizeof target.szText) - 1) {
        end = sizeof target.szText - 1;
        while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    }
    utf8[end] = '\0';
    target.Set(utf8);
}

void AnsiToUtf8(CSymString& text) {
    WCHAR wide[sizeof text.szText];
    if (MultiByteToWideChar(CP_ACP, 0, text.szText, -1, wide, sizeof text.szText) > 0)
        SetUtf8(text, wide);
}
}  // namespace

// An old dbghelp without the wide entry points: its ANSI answer, made UTF-8.
bool FindSymbolNameUtf8(void* process, uint64_t address, CSymString& name) {
    using FromAddr = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFOW);
    auto fromAddr = reinterpret_cast<FromAddr>(FindEntryPoint("SymFromAddrW"));
    if (fromAddr == nullptr) {
        if (!FindSymbolName(process, address, name)) return false;
        AnsiToUtf8(name);
        return true;
    }
    WideSymbolRecord record;
    memset(&record, 0, sizeof record);
    record.info.SizeOfStruct = sizeof(SYMBOL_INFOW);
    record.info.MaxNameLen = kNameRoom;
    if (!fromAddr(process, address, nullptr, &record.info)) return false;
    SetUtf8(name, record.info.Name);
    return true;
}

bool FindSourceLineUtf8(void* process, uint64_t address, CSymString* file, int* line) {
    using LineFromAddr = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINEW64);
    auto lineFromAddr = reinterpret_cast<LineFromAddr>(FindEntryPoint("SymGetLineFromAddrW64"));
    if (lineFromAddr == nullptr) {
        if (!FindSourceLine(process, address, file, line)) return false;
        if (file) AnsiToUtf8(*file);
        return true;
    }
    IMAGEHLP_LINEW64 record;
    memset(&record, 0, sizeof record);
    record.SizeOfStruct = sizeof record;
    DWORD displacement = 0;
    if (!lineFromAddr(process, address, &displacement, &record)) return false;
    if (line) *line = static_cast<int>(record.LineNumber);
    if (file) SetUtf8(*file, record.FileName ? record.FileName : L"?");
    return true;
}

PointContext::PointContext(uint32_t programCounter, uint32_t framePointer, uint32_t stackPointer) {
    memset(context, 0, sizeof context);
    CONTEXT* record = reinterpret_cast<CONTEXT*>(context);
    record->Eip = programCounter;
    record->Ebp = framePointer;
    record->Esp = stackPointer;
    EXCEPTION_POINTERS* exception = reinterpret_cast<EXCEPTION_POINTERS*>(pointers);
    exception->ExceptionRecord = nullptr;
    exception->ContextRecord = record;
}

_EXCEPTION_POINTERS* PointContext::Pointers() {
    return reinterpret_cast<EXCEPTION_POINTERS*>(pointers);
}

StackWalk::StackWalk(void* process, const _EXCEPTION_POINTERS& start) : hProcess(process) {
    // Wine unwinds from the context it is handed (a zeroed one stops after
    // one frame), so the walker gets a copy of the start record.
    memcpy(context, start.ContextRecord, sizeof context);
    const CONTEXT& origin = *start.ContextRecord;
    STACKFRAME64* walked = reinterpret_cast<STACKFRAME64*>(frame);
    memset(walked, 0, sizeof *walked);
    SetFlat(walked->AddrPC, origin.Eip);
    SetFlat(walked->AddrFrame, origin.Ebp);
    SetFlat(walked->AddrStack, origin.Esp);
}

bool StackWalk::Next(uint32_t* programCounter) {
    const Entries* dbghelp = DbgHelp();
    if (!dbghelp) return false;
    STACKFRAME64* walked = reinterpret_cast<STACKFRAME64*>(frame);
    if (!dbghelp->pStackWalk(IMAGE_FILE_MACHINE_I386, hProcess, GetCurrentThread(), walked, context,
                             nullptr, dbghelp->pFunctionTableAccess, dbghelp->pModuleBase, nullptr))
        return false;
    if (walked->AddrPC.Offset == 0) return false;
    *programCounter = static_cast<uint32_t>(walked->AddrPC.Offset);
    return true;
}

}  // namespace korvane::debug_help
