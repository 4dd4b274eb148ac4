// The symbol engine and both call-stack captures, seen from MSVC code.
// Korvane.dll's own frames resolve from its DWARF; the client's resolve
// only when it was built with a PDB (KORVANE_CLIENT_PDB).
#include "msvc_checks.h"
#include "msvc_platform.h"

namespace msvc_client {

#if defined(KORVANE_CLIENT_PDB)
constexpr bool kOwnNamesResolve = true;
#else
constexpr bool kOwnNamesResolve = false;
#endif
// Wine 8's StackWalk64 does not unwind a frame that clang-cl's PDB frame
// data describes: the walk from a fault in one stops at once, and the frame
// after one is garbage. Without a PDB it follows the frame pointers.
constexpr bool kWalksPastOwnFrames = !kOwnNamesResolve;

// The client's own functions that the checks look up, outside an anonymous
// namespace so that their names read plainly. This one gives an address
// inside its caller.
__declspec(noinline) unsigned long ReturnAddress() {
    return reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

// Entry 2 of the capture is our caller, at `returnAddress`.
__attribute__((disable_tail_calls)) __declspec(noinline) int CaptureFromHere(
    SCallStackEntry* entries, int count, unsigned int* returnAddress) {
    *returnAddress = reinterpret_cast<unsigned int>(__builtin_return_address(0));
    return CollectCallStack(entries, count);
}

// A load from address 0 (8B 01: two bytes, skipped by the handler).
__declspec(noinline) void FaultingFunction(unsigned int* returnAddress) {
    *returnAddress = reinterpret_cast<unsigned int>(__builtin_return_address(0));
    __asm__ volatile("movl (%%ecx), %%eax" : : "c"(0) : "eax", "memory");
}

namespace {

constexpr int kEntries = 6;

// SCallStackEntry has a constructor, and without a C run-time no static
// constructor runs: the entries are built in place, in static storage (2 KB
// each, too large for a stack frame without __chkstk).
alignas(SCallStackEntry) unsigned char entryStorage[kEntries * sizeof(SCallStackEntry)];

SCallStackEntry* FreshEntries() {
    SCallStackEntry* entries = reinterpret_cast<SCallStackEntry*>(entryStorage);
    for (int i = 0; i < kEntries; ++i) new (&entries[i]) SCallStackEntry;
    return entries;
}

bool NamesFunction(const SCallStackEntry& entry, const char* name) {
    return SameText(entry.sFunction.szText, kOwnNamesResolve ? name : "?");
}

// The engine resolves one of Korvane's functions fully.
bool ResolvesKorvaneFunction(CSymEngine& engine) {
    CSymString module, file, symbol;
    int line = -1;
    const unsigned long address = reinterpret_cast<unsigned long>(&DumpMemoryStats);
    return engine.GetSymbol(address, &module, &file, &line, &symbol) &&
           SameText(symbol.szText, "DumpMemoryStats") && EndsWith(module.szText, "\\Korvane.dll") &&
           EndsWith(file.szText, ".cpp") && line > 0;
}

struct FaultCapture {
    bool armed;
    int filled;
    unsigned int faultAddress;
    bool contextUnchanged;
    unsigned char contextCopy[kContextBytes];
};
FaultCapture fault;

long __stdcall CaptureAtFault(_EXCEPTION_POINTERS* pointers) {
    if (!fault.armed || pointers->ExceptionRecord->code != kAccessViolation) return kContinueSearch;
    fault.armed = false;
    unsigned char* context = pointers->ContextRecord;
    for (size_t i = 0; i < kContextBytes; ++i) fault.contextCopy[i] = context[i];
    fault.filled =
        CollectCallStack(pointers, reinterpret_cast<SCallStackEntry*>(entryStorage), kEntries);
    fault.contextUnchanged = true;
    for (size_t i = 0; i < kContextBytes; ++i)
        fault.contextUnchanged &= fault.contextCopy[i] == context[i];
    unsigned int* eip = reinterpret_cast<unsigned int*>(context + kContextEipOffset);
    fault.faultAddress = *eip;
    *eip += 2;
    return kContinueExecution;
}

}  // namespace

unsigned int CheckProcessEngine() {
    CSymEngine& engine = GetSymEngine();
    if (&GetSymEngine() != &engine) return 40;
    if (engine.hProcess != reinterpret_cast<void*>(-1)) return 41;  // GetCurrentProcess()
    if (!ResolvesKorvaneFunction(engine)) return 42;
    CSymString file, symbol;
    int line = -1;
    const unsigned long address = ReturnAddress();  // inside this function
    if (!engine.GetSymbol(address, nullptr, &file, &line, &symbol)) return 43;
    if (!SameText(symbol.szText, kOwnNamesResolve ? "msvc_client::CheckProcessEngine" : "?"))
        return 44;
    if (kOwnNamesResolve ? !EndsWith(file.szText, "\\msvc_symbol_checks.cpp") || line <= 0
                         : !SameText(file.szText, "?") || line != 0)
        return 45;
    return 0;
}

unsigned int CheckCurrentPointCapture() {
    SCallStackEntry* entries = FreshEntries();
    unsigned int returnAddress = 0;
    if (CaptureFromHere(entries, 3, &returnAddress) != 3) return 50;
    if (!SameText(entries[0].sFunction.szText, "CollectCallStack") || entries[0].nLine <= 0)
        return 51;
    if (!NamesFunction(entries[1], "msvc_client::CaptureFromHere")) return 52;
    if (kWalksPastOwnFrames && entries[2].nAddress != returnAddress) return 53;
    if (entries[3].nLine != -1 || entries[3].nAddress != 0) return 54;  // past the count: untouched
    return 0;
}

unsigned int CheckExceptionCapture() {
    FreshEntries();
    void* handler = AddVectoredExceptionHandler(1, &CaptureAtFault);
    if (!handler) return 60;
    fault.armed = true;
    unsigned int returnAddress = 0;
    FaultingFunction(&returnAddress);
    RemoveVectoredExceptionHandler(handler);
    const SCallStackEntry* entries = reinterpret_cast<const SCallStackEntry*>(entryStorage);
    if (fault.armed) return 61;  // the fault never reached the handler
    if (fault.filled < (kWalksPastOwnFrames ? 2 : 1)) return 62;
    if (!fault.contextUnchanged) return 63;
    if (entries[0].nAddress != fault.faultAddress) return 64;
    if (!NamesFunction(entries[0], "msvc_client::FaultingFunction")) return 65;
    if (kWalksPastOwnFrames && entries[1].nAddress != returnAddress) return 66;
    return 0;
}

unsigned int CheckSymAccessTest() {
    SymAccessTest();  // its capture's session must not end the process-wide one
    return ResolvesKorvaneFunction(GetSymEngine()) ? 0 : 67;
}

namespace {

// `return new ...` becomes a jump to the constructor, so its result is ours;
// the volatile pointer keeps the caller from assuming it is `place`.
__declspec(noinline) CSymEngine* Construct(void* place) { return new (place) CSymEngine; }
CSymEngine* (*volatile construct)(void*) = &Construct;

alignas(CSymEngine) unsigned char engineStorage[sizeof(CSymEngine)];

}  // namespace

unsigned int CheckOwnEngine() {
    CSymEngine* engine = construct(engineStorage);
    if (engine != reinterpret_cast<CSymEngine*>(engineStorage))
        return 90;  // the constructor returns `this`
    if (engine->hProcess != reinterpret_cast<void*>(-1)) return 91;
    if (!ResolvesKorvaneFunction(*engine)) return 92;
    engine->~CSymEngine();
    return 0;
}

}  // namespace msvc_client
