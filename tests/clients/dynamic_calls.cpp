// Calls every export of Korvane.dll through GetProcAddress's addresses and
// checks what comes back, and what reaches the debugger output.
#include "dynamic_calls.h"

#include <string.h>

#include <string>
#include <vector>

#include "dynamic_checks.h"
#include "support/address_space.h"
#include "support/debug_capture.h"
#include "symbols/symbol_paths.h"

namespace dynamic_client {

using korvane::test::CountPoolReservations;
using korvane::test::DebugCapture;
using korvane::test::DosPath;
using korvane::test::InPoolReservation;

namespace {

// CheckPool's very first pool request uses this size, so the first chunk line expected by
// CheckTraceAndPoolReport depends on it. Change both together.
constexpr unsigned int kSmall = 24;
constexpr unsigned int kArray = 100;
constexpr int kEntries = 8;
// RaiseHere and CaptureRaised must agree on this code, because the handler passes every other
// exception on.
constexpr DWORD kRaisedCode = 0xE0004B56;

bool StartsWith(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test must come first because the subtraction is unsigned. A tail of 12 characters
    // against a text of 5 would wrap to a huge position, and compare throws for a position past
    // the end.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Uses the address of the DumpMemoryStats export as a probe whose name and module are known in
// advance. The engine is a parameter so that the process-wide engine, before and after
// SymAccessTest, and a separately constructed one face the same test.
bool ResolvesKorvaneFunction(const KorvaneExports& korvane, CSymEngine* engine) {
    CSymString module, file, symbol;
    // Starts below the accepted range, so a call that leaves the line unset fails the line > 0
    // test.
    int line = -1;
    const unsigned long address = reinterpret_cast<unsigned long>(korvane.As<void*>(kDumpMemoryStats));
    return korvane.As<GetSymbolFn>(kGetSymbol)(engine, address, &module, &file, &line, &symbol) &&
           strcmp(symbol.szText, "DumpMemoryStats") == 0 && line > 0 && EndsWith(module.szText, "\\Korvane.dll");
}

// Searches only the first filled entries. A count of zero or -1 skips the loop and gives false.
bool CapturedFunction(const SCallStackEntry* entries, int filled, const char* name) {
    for (int i = 0; i < filled; ++i)
        if (strcmp(entries[i].sFunction.szText, name) == 0) return true;
    return false;
}

// A vectored handler receives nothing but the exception pointers, so CheckCaptures and
// CaptureRaised exchange their data through this one object. A non-null korvane means the handler
// is armed, and filled stays -1 until a capture has run.
struct RaisedCapture {
    const KorvaneExports* korvane = nullptr;
    int filled = -1;
    SCallStackEntry entries[kEntries];
};
RaisedCapture raised;

// Runs on the raising thread while RaiseHere is still on the stack, which is why the walk from the
// exception's context can reach that function.
LONG CALLBACK CaptureRaised(EXCEPTION_POINTERS* pointers) {
    if (!raised.korvane || pointers->ExceptionRecord->ExceptionCode != kRaisedCode) return EXCEPTION_CONTINUE_SEARCH;
    raised.filled = raised.korvane->As<CollectFromExceptionFn>(kCollectCallStackFromException)(
        pointers, raised.entries, kEntries);
    // Disarms the handler, so a second exception with the same code would be passed on instead of
    // overwriting the entries.
    raised.korvane = nullptr;
    // Execution resumes as if RaiseException had returned, so RaiseHere goes back to CheckCaptures
    // normally.
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

// ---- Functions whose names and lines the checks look up ---------------------

// An address inside its caller.
__attribute__((noinline)) unsigned long ReturnAddress() {
    return reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

// Entry 1 of its capture is this function.
__attribute__((noinline)) int CaptureHere(const KorvaneExports& korvane, SCallStackEntry* entries) {
    // The limit passed is kEntries, not a size taken from the caller, so the array must have room
    // for at least that many entries.
    const int filled = korvane.As<CollectHereFn>(kCollectCallStackHere)(entries, kEntries);
    return filled;
}

// Flags of 0 make the exception continuable, which the handler's answer needs. Call it only with
// CaptureRaised installed and armed, or nothing here stops the exception from going unhandled.
__attribute__((noinline)) void RaiseHere() { RaiseException(kRaisedCode, 0, 0, nullptr); }

// The wrapper that the blame passes over.
__attribute__((noinline)) void* TrackedBlock(const KorvaneExports& korvane, unsigned int size) {
    void* block = korvane.As<AllocateFn>(kNew)(size);
    korvane.As<RegisterFn>(kDebugRegister)(size, block);
    return block;
}

// The check below compares this function's qualified name with a literal, so renaming it or moving
// it to another namespace means changing that text too.
void CheckProcessEngine(const KorvaneExports& korvane) {
    auto getSymEngine = korvane.As<GetSymEngineFn>(kGetSymEngine);
    CSymEngine& engine = getSymEngine();
    Check(&getSymEngine() == &engine && engine.hProcess == GetCurrentProcess(), 30, "one process-wide engine");
    Check(ResolvesKorvaneFunction(korvane, &engine), 31, "GetSymbol (thiscall) resolves Korvane's code");
    CSymString file, symbol;
    int line = 0;
    // The store that follows the call keeps the return address on this line.
    volatile unsigned long address = ReturnAddress(); const int here = __LINE__;
    korvane.As<GetSymbolFn>(kGetSymbol)(&engine, address, nullptr, &file, &line, &symbol);
    Check(strcmp(symbol.szText, "dynamic_client::CheckProcessEngine") == 0 && file.szText == DosPath(__FILE__) &&
              line == here,
          32, "GetSymbol resolves this program's DWARF");
}

void CheckCaptures(const KorvaneExports& korvane) {
    static SCallStackEntry entries[kEntries];
    const int filled = CaptureHere(korvane, entries);
    // The count is tested first, so entries 0 and 1 are read only when the capture filled them.
    Check(filled >= 2 && strcmp(entries[0].sFunction.szText, "CollectCallStack") == 0 &&
              strcmp(entries[1].sFunction.szText, "dynamic_client::CaptureHere") == 0,
          40, "CollectCallStack from here: itself, then its caller");

    // The nonzero first argument puts the handler at the head of the vectored list. It is
    // installed and armed before the raise, and removed as soon as RaiseHere returns.
    void* handler = AddVectoredExceptionHandler(1, &CaptureRaised);
    raised.korvane = &korvane;
    RaiseHere();
    RemoveVectoredExceptionHandler(handler);
    // The name may stand at any depth, because the context points into RaiseException's code and
    // not into RaiseHere itself.
    Check(raised.filled > 0 && CapturedFunction(raised.entries, raised.filled, "dynamic_client::RaiseHere"), 41,
          "CollectCallStack from an exception's context walks back to the raising function");

    korvane.As<ProcedureFn>(kSymAccessTest)();
    Check(ResolvesKorvaneFunction(korvane, &korvane.As<GetSymEngineFn>(kGetSymEngine)()), 42,
          "SymAccessTest leaves the process-wide engine resolving");
}

void CheckTracker(const KorvaneExports& korvane) {
    auto dumpMemoryStats = korvane.As<ProcedureFn>(kDumpMemoryStats);
    void* volatile block = TrackedBlock(korvane, 5); const int site = __LINE__;
    std::vector<std::string> report;
    {
        DebugCapture capture;
        dumpMemoryStats();
        report = capture.Messages();
    }
    // The expected row follows the header's columns: path, line, then largest block 5, block count
    // 1, total 5 and total before 0.
    const std::string siteLine = DosPath(__FILE__) + "\t" + std::to_string(site) + "\t5\t1\t5\t0\n";
    // Six messages are the header, one row, three closing lines and the pool report's title.
    // Returning on failure keeps the indexes 0 to 5 below within the vector.
    Check(report.size() >= 6, 50, "a report with its table");
    if (Failed()) return;
    Check(report[0] == "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n", 51, "report header");
    Check(report[1] == siteLine, 52, "the block is blamed on its call site");
    // The 5 requested bytes round up to 8 both as a power of two and as a pool class, 8 being the
    // smallest class.
    Check(report[2] == "allocated 5 bytes\n" && report[3] == "pow2 allocator has used 8 bytes\n" &&
              report[4] == "smart ass allocator has used 8 bytes\n",
          53, "the closing lines");
    Check(report[5] == "memory blocks utilisation stats:\n", 54, "the pool report follows");

    // The record goes before the memory does: once released, the address can be handed out again
    // while still registered.
    korvane.As<ReleaseFn>(kDebugFree)(block);
    korvane.As<ReleaseFn>(kDelete)(block);
    DebugCapture capture;
    dumpMemoryStats();
    const std::vector<std::string> after = capture.Messages();
    Check(!after.empty() && after[0] == "memory blocks utilisation stats:\n", 55,
          "after DebugFree of the last block only the pool report is left");
}

// ---- The other groups --------------------------------------------------------

namespace {

void CheckPool(const KorvaneExports& korvane) {
    auto allocate = korvane.As<AllocateFn>(kNew);
    auto release = korvane.As<ReleaseFn>(kDelete);
    auto allocateArray = korvane.As<AllocateFn>(kNewArray);
    auto releaseArray = korvane.As<ReleaseFn>(kDeleteArray);
    // Holds only if nothing has allocated through the DLL yet, so the groups placed ahead of this
    // one may touch only exported data.
    Check(CountPoolReservations() == 0, 10, "no pool before the first request");
    void* block = allocate(kSmall);
    Check(CountPoolReservations() == 1 && InPoolReservation(block), 11, "the first request reserves the pool");
    release(block);
    Check(allocate(kSmall) == block, 12, "operator new gives back the block released last");
    release(block);
    void* arrays[2] = {allocateArray(kArray), allocateArray(kArray)};
    Check(InPoolReservation(arrays[0]) && arrays[0] != arrays[1], 13, "operator new[] serves from the pool");
    releaseArray(arrays[0]);
    releaseArray(arrays[1]);
    // The arrays were released as 0, then 1, so 1 must come back first. The && fixes the order of
    // the two requests, and both arrays are in use again afterwards.
    Check(allocateArray(kArray) == arrays[1] && allocateArray(kArray) == arrays[0], 14,
          "operator new[] reuses last in, first out");
    releaseArray(arrays[0]);
    releaseArray(arrays[1]);
}

// For exported data GetProcAddress gives the address of the variable itself, so the cast result
// points straight at the first element or the word.
void CheckData(const KorvaneExports& korvane) {
    const int* sizes = korvane.As<const int*>(kBlockSizes);
    const unsigned int* primes = korvane.As<const unsigned int*>(kPrimes);
    int* blameLinker = korvane.As<int*>(kBlameLinker);
    Check(sizes[0] == 8 && sizes[2] == 24 && sizes[23] == 32768, 15, "nDumbAllocBlockSizes by address");
    Check(primes[0] == 13 && primes[29] == 4294967291u, 16, "_Stl_prime<bool>::_M_list by address");
    // Must run before SetBlameLinkerPattern, which overwrites this word.
    Check(*blameLinker == 0, 17, "nBlameLinker reads 0");
}

// nBlameLinker is the client's word: a pattern written before every other
// group must still be there after all of them ran.
constexpr int kBlameLinkerPattern = 0x5A3C96E1;

void SetBlameLinkerPattern(const KorvaneExports& korvane) { *korvane.As<int*>(kBlameLinker) = kBlameLinkerPattern; }

void CheckBlameLinkerPattern(const KorvaneExports& korvane) {
    int* blameLinker = korvane.As<int*>(kBlameLinker);
    Check(*blameLinker == kBlameLinkerPattern, 80, "nBlameLinker keeps the client's pattern through every export");
    *blameLinker = 0;
}

void CheckTraceAndPoolReport(const KorvaneExports& korvane) {
    DebugCapture capture;
    korvane.As<TraceFn>(kDebugTraceMMgr)("dynamic client: %d %s\n", 20, "exports");
    korvane.As<ProcedureFn>(kDumpMemoryBlockUtilization)();
    const std::vector<std::string> messages = capture.Messages();
    // Four is the trace plus the report's title, one chunk line and the total. The number of chunk
    // lines may be larger, so the total is looked up with back().
    Check(messages.size() >= 4, 20, "a trace and a pool report of at least three lines");
    if (Failed()) return;
    Check(messages[0] == "dynamic client: 20 exports\n", 21, "DebugTraceMMgr formats %d and %s");
    Check(messages[1] == "memory blocks utilisation stats:\n", 22, "the pool report's title");
    // The checked DLL, records on, serves a request from the class of one
    // byte more (a byte of checked slack): the first block's 24 bytes take
    // the 32-byte class there.
    Check(StartsWith(messages[2], "chunk = 0; size = 24; allocated = 65536, ") ||
              StartsWith(messages[2], "chunk = 0; size = 32; allocated = 65536, "),
          23, "the first chunk's line");
    Check(StartsWith(messages.back(), "Total bytes in used pages = "), 24, "the pool report's last line");
}

void CheckOwnEngine(const KorvaneExports& korvane) {
    // Raw aligned bytes, because the exported constructor has to do the construction itself. For
    // the same reason the destructor is called by hand below, and the static storage needs no
    // release.
    alignas(CSymEngine) static unsigned char storage[sizeof(CSymEngine)];
    CSymEngine* place = reinterpret_cast<CSymEngine*>(storage);
    CSymEngine* engine = korvane.As<ConstructFn>(kSymEngineConstructor)(place);
    Check(engine == place && engine->hProcess == GetCurrentProcess(), 60, "the constructor (thiscall) returns this");
    Check(ResolvesKorvaneFunction(korvane, engine), 61, "an engine of our own resolves");
    korvane.As<DestructFn>(kSymEngineDestructor)(engine);
}

// On the owner thread, DisableFastMemAlloc ends pool service for the process.
void CheckDisable(const KorvaneExports& korvane) {
    korvane.As<ProcedureFn>(kDisableFastMemAlloc)();
    // The same size came from the pool in CheckPool, so an address outside the reservation shows
    // that the service changed and not that the request was too large.
    void* block = korvane.As<AllocateFn>(kNew)(kSmall);
    Check(block && !InPoolReservation(block), 70, "after DisableFastMemAlloc the heap serves the owner");
    korvane.As<ReleaseFn>(kDelete)(block);
}

}  // namespace

// The order carries state from group to group: the data check needs the word still 0 and no pool,
// the pool report needs CheckPool's first chunk, and the pattern check needs all the others done.
void CallEveryExport(const KorvaneExports& korvane) {
    using Group = void (*)(const KorvaneExports&);
    // The own engine comes late: its cleanup ends the process handle's only
    // symbol-handler session.
    constexpr Group kGroups[] = {&CheckData,          &SetBlameLinkerPattern, &CheckPool,
                                 &CheckTraceAndPoolReport, &CheckProcessEngine, &CheckCaptures,
                                 &CheckTracker,       &CheckOwnEngine,        &CheckDisable,
                                 &CheckBlameLinkerPattern};
    // Stops at the first failure, since later groups build on the state that earlier ones leave.
    for (Group group : kGroups) {
        group(korvane);
        if (Failed()) return;
    }
}

}  // namespace dynamic_client
