// debug_help.cpp - dbghelp and the handles it is given, behind debug_help.h.
#include "symbols/debug_help.h"

#include <string.h>
#include <windows.h>
#include <dbghelp.h>

namespace korvane::debug_help {

namespace {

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
void* CurrentThread() { return GetCurrentThread(); }

void* DuplicateCurrentProcess() {
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &own, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return own;
}

void CloseProcess(void* process) { CloseHandle(process); }

void AddHandlerOptions(uint32_t bits) { SymSetOptions(SymGetOptions() | bits); }
bool InitializeHandler(void* process) { return SymInitialize(process, nullptr, TRUE) != FALSE; }
void CleanupHandler(void* process) { SymCleanup(process); }

bool FindModuleImage(void* process, uint64_t address, CSymString& image) {
    EarlyModuleRecord record;
    memset(&record, 0, sizeof record);
    record.SizeOfStruct = sizeof record;
    if (!SymGetModuleInfo64(process, address, reinterpret_cast<IMAGEHLP_MODULE64*>(&record)))
        return false;
    image.Set(record.ImageName);
    return true;
}

bool FindSymbolName(void* process, uint64_t address, CSymString& name) {
    SymbolRecord record;
    memset(&record, 0, sizeof record);
    record.info.SizeOfStruct = sizeof(SYMBOL_INFO);
    record.info.MaxNameLen = kNameRoom;
    if (!SymFromAddr(process, address, nullptr, &record.info)) return false;
    name.Set(record.info.Name);
    return true;
}

bool FindSourceLine(void* process, uint64_t address, CSymString* file, int* line) {
    IMAGEHLP_LINE64 record;
    memset(&record, 0, sizeof record);
    record.SizeOfStruct = sizeof record;
    DWORD displacement = 0;
    if (!SymGetLineFromAddr64(process, address, &displacement, &record)) return false;
    if (line) *line = static_cast<int>(record.LineNumber);
    if (file) file->Set(record.FileName);
    return true;
}

PointContext::PointContext(uint32_t programCounter, uint32_t framePointer, uint32_t stackPointer) {
    memset(context_, 0, sizeof context_);
    CONTEXT* context = reinterpret_cast<CONTEXT*>(context_);
    context->Eip = programCounter;
    context->Ebp = framePointer;
    context->Esp = stackPointer;
    EXCEPTION_POINTERS* pointers = reinterpret_cast<EXCEPTION_POINTERS*>(pointers_);
    pointers->ExceptionRecord = nullptr;
    pointers->ContextRecord = context;
}

_EXCEPTION_POINTERS* PointContext::Pointers() {
    return reinterpret_cast<EXCEPTION_POINTERS*>(pointers_);
}

StackWalk::StackWalk(void* process, const _EXCEPTION_POINTERS& start) : process_(process) {
    // Wine unwinds from the context it is handed (a zeroed one stops after
    // one frame), so the walker gets a copy of the start record.
    memcpy(context_, start.ContextRecord, sizeof context_);
    const CONTEXT& origin = *start.ContextRecord;
    STACKFRAME64* frame = reinterpret_cast<STACKFRAME64*>(frame_);
    memset(frame, 0, sizeof *frame);
    SetFlat(frame->AddrPC, origin.Eip);
    SetFlat(frame->AddrFrame, origin.Ebp);
    SetFlat(frame->AddrStack, origin.Esp);
}

bool StackWalk::Next(uint32_t* programCounter) {
    STACKFRAME64* frame = reinterpret_cast<STACKFRAME64*>(frame_);
    if (!StackWalk64(IMAGE_FILE_MACHINE_I386, process_, GetCurrentThread(), frame, context_, nullptr,
                     SymFunctionTableAccess64, SymGetModuleBase64, nullptr))
        return false;
    if (frame->AddrPC.Offset == 0) return false;
    *programCounter = static_cast<uint32_t>(frame->AddrPC.Offset);
    return true;
}

}  // namespace korvane::debug_help
