// leak_report.cpp - see leak_report.h.
//
// What it relies on at exit: the records and interned stacks are plain
// memory of the module's own (no lock but the heap records' spin lock and
// the symbol handler's, both only tried); the symbol session was opened
// before exit, outside the loader, when the first record was made
// (PrepareReportSymbols), so dbghelp is bound and nothing here loads a
// module; the session's module list is refreshed, and lookups read the
// modules' debug information from their files. Its own memory (the sorted
// groups, the resolved lines) is reserved and committed address space.
#include "pool/checked/leak_report.h"

#include <stdarg.h>

#include <algorithm>
#include <new>

#include "Korvane.h"
#include "module/module_life.h"
#include "module/platform.h"
#include "pool/checked/alloc_records.h"
#include "pool/checked/misuse_report.h"
#include "pool/checked/report_output.h"
#include "pool/checked/runtime_blocks.h"
#include "symbols/checked/try_handler_lock.h"
#include "symbols/debug_help.h"
#include "symbols/handler_lock.h"
#include "symbols/symbol_lookup.h"

namespace korvane::pool::checked {
namespace {

constexpr uint32_t kDataBytes = 32;
constexpr uint32_t kMessageBytes = 512;

const char kFrameLine[] = "    %s(%d): %s\n";

struct Totals {
    uint32_t nBlocks;
    uint32_t nBytes;
    uint32_t nGroups;
};

void Add(Totals& totals, const StackTally& tally) {
    totals.nBlocks += tally.nBlocks;
    totals.nBytes += tally.nBytes;
    ++totals.nGroups;
}

// ---- Frames, each distinct address resolved once ------------------------
struct ResolvedFrame {
    uint32_t nAddress;  // 0: empty
    const char* szLine;
};

Arena reportArena;
ResolvedFrame* resolved;
uint32_t resolvedMask;
void* session;

alignas(CSymString) unsigned char fileStorage[sizeof(CSymString)];
alignas(CSymString) unsigned char functionStorage[sizeof(CSymString)];
char lineBuffer[kReportLineBytes];

void MakeFrameCache(uint32_t frames) {
    uint32_t capacity = 64;
    while (capacity < frames * 2) capacity *= 2;
    resolved = static_cast<ResolvedFrame*>(TakeFromArena(reportArena, capacity * sizeof(ResolvedFrame)));
    resolvedMask = resolved != nullptr ? capacity - 1 : 0;
}

void Format(char* target, uint32_t room, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    os::FormatBounded(target, room, format, arguments);
    va_end(arguments);
}

// Into lineBuffer: the frame's line, resolved at the call instruction.
void FormatFrame(uint32_t address) {
    CSymString* file = new (fileStorage) CSymString;
    CSymString* function = new (functionStorage) CSymString;
    int line = 0;
    if (session == nullptr || !symbols::LookUpSymbol(session, address - 1, nullptr, file, &line, function)) {
        if (file->szText[0] == '\0') file->Set("?");
        if (function->szText[0] == '\0') function->Set("?");
    }
    Format(lineBuffer, kReportLineBytes, kFrameLine, file->szText, line, function->szText);
}

const char* KeepLine(const char* line) {
    uint32_t length = 0;
    while (line[length] != '\0') ++length;
    char* kept = static_cast<char*>(TakeFromArena(reportArena, length + 1));
    if (kept == nullptr) return nullptr;
    for (uint32_t i = 0; i <= length; ++i) kept[i] = line[i];
    return kept;
}

const char* FrameLine(uint32_t address) {
    if (resolved == nullptr) {
        FormatFrame(address);
        return lineBuffer;
    }
    uint32_t i = (address * 0x9E3779B1u) & resolvedMask;
    while (resolved[i].nAddress != 0 && resolved[i].nAddress != address) i = (i + 1) & resolvedMask;
    if (resolved[i].nAddress == address) return resolved[i].szLine;
    FormatFrame(address);
    const char* kept = KeepLine(lineBuffer);
    if (kept == nullptr) return lineBuffer;
    resolved[i] = ResolvedFrame{address, kept};
    return kept;
}

// ---- The groups -----------------------------------------------------------
void WriteData(const StackTally& tally) {
    const uint32_t bytes = tally.nFirstSize < kDataBytes ? tally.nFirstSize : kDataBytes;
    const uint8_t* data = static_cast<const uint8_t*>(tally.pFirstBlock);
    char line[kMessageBytes];
    uint32_t at = 0;
    Format(line, kMessageBytes, "    data at 0x%08X:", static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
    while (line[at] != '\0') ++at;
    static const char kHex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < bytes; ++i) {
        line[at++] = ' ';
        line[at++] = kHex[data[i] >> 4];
        line[at++] = kHex[data[i] & 15];
    }
    if (bytes != 0) {
        line[at++] = ' ';
        line[at++] = ' ';
    }
    for (uint32_t i = 0; i < bytes; ++i) line[at++] = data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
    line[at++] = '\n';
    line[at] = '\0';
    Emit(line);
}

void WriteGroup(const InternedStack& stack, uint32_t index, uint32_t groups) {
    const StackTally& tally = stack.aTally;
    if (tally.nBlocks == 1)
        EmitFormat("korvane: leak %d of %d: %d blocks, %d bytes, allocation number %d, thread %d\n",
                   static_cast<int>(index), static_cast<int>(groups), 1, static_cast<int>(tally.nBytes),
                   static_cast<int>(tally.nFirstNumber), static_cast<int>(stack.nThread));
    else
        EmitFormat("korvane: leak %d of %d: %d blocks, %d bytes, allocation numbers %d to %d, thread %d\n",
                   static_cast<int>(index), static_cast<int>(groups), static_cast<int>(tally.nBlocks),
                   static_cast<int>(tally.nBytes), static_cast<int>(tally.nFirstNumber),
                   static_cast<int>(tally.nLastNumber), static_cast<int>(stack.nThread));
    if (stack.nFrames == 0) Emit("    (no call stack: the caller's frame record could not be read)\n");
    for (uint32_t i = 0; i < stack.nFrames; ++i) Emit(FrameLine(stack.Frames()[i]));
    WriteData(tally);
}

bool LargerFirst(const InternedStack* a, const InternedStack* b) {
    if (a->aTally.nBytes != b->aTally.nBytes) return a->aTally.nBytes > b->aTally.nBytes;
    if (a->aTally.nBlocks != b->aTally.nBlocks) return a->aTally.nBlocks > b->aTally.nBlocks;
    return a->aTally.nFirstNumber < b->aTally.nFirstNumber;
}

// The listed groups, largest first; null when the memory was refused (they
// are then written in table order).
InternedStack** SortedGroups(uint32_t groups) {
    InternedStack** sorted = static_cast<InternedStack**>(TakeFromArena(reportArena, groups * sizeof(void*)));
    if (sorted == nullptr) return nullptr;
    uint32_t n = 0;
    ForEachStack([&](InternedStack& stack) {
        if (stack.aTally.nBlocks != 0 && !HeldByRuntime(stack)) sorted[n++] = &stack;
    });
    std::sort(sorted, sorted + n, LargerFirst);
    return sorted;
}

void WriteGroups(const Totals& listed) {
    uint32_t frames = 0;
    ForEachStack([&](InternedStack& stack) {
        if (stack.aTally.nBlocks != 0 && !HeldByRuntime(stack)) frames += stack.nFrames;
    });
    MakeFrameCache(frames);
    InternedStack** sorted = SortedGroups(listed.nGroups);
    if (sorted != nullptr) {
        for (uint32_t i = 0; i < listed.nGroups; ++i) WriteGroup(*sorted[i], i + 1, listed.nGroups);
        return;
    }
    uint32_t index = 0;
    ForEachStack([&](InternedStack& stack) {
        if (stack.aTally.nBlocks != 0 && !HeldByRuntime(stack)) WriteGroup(stack, ++index, listed.nGroups);
    });
}

// The symbol handler's lock is tried, never waited for. At a FreeLibrary
// the loader lock is held, and a thread inside a symbol call may be waiting
// for the loader: it is tried for a while. At process exit the other threads
// are gone, and a lock one of them held stays held, with dbghelp half-way
// through its call: it is tried once. Without it the frames stay unresolved.
constexpr uint32_t kUnloadTries = 100000;

bool EnterSymbols(bool ending) {
    session = nullptr;
    if (!symbols::TryEnterHandlerLock(ending ? 1 : kUnloadTries)) return false;
    session = KeptReportSession();
    // Modules loaded since the session opened (a LoadLibrary after the first
    // record): dbghelp reads the loader's module list and maps their files,
    // and loads no module and waits on no thread to do it.
    if (session != nullptr) debug_help::RefreshModules(session);
    return true;
}

// First, before the lines the monitor reads as the report's own.
void WriteSkippedSteps() {
    if (const uint32_t skipped = module::SkippedSteps())
        EmitFormat("korvane: skipped at exit: %u steps whose lock a thread that ended with the process still held "
                   "(drains, releases and records done without)\n",
                   skipped);
}

void WriteTheReport(bool withHeap, bool withSymbols) {
    WriteSkippedSteps();
    TallyLiveRecords(withHeap);
    Totals listed{}, runtime{};
    ClassifyRuntimeStacks(session);
    ForEachStack([&](InternedStack& stack) {
        if (stack.aTally.nBlocks == 0) return;
        Add(HeldByRuntime(stack) ? runtime : listed, stack.aTally);
    });
    if (!withHeap)
        Emit("korvane: heap blocks not listed: their records were held by a thread that ended with the process\n");
    if (!withSymbols) Emit("korvane: frames not resolved: another thread held the symbol handler\n");
    if (const uint32_t unrecorded = UnrecordedBlocks())
        EmitFormat("korvane: unrecorded blocks: %d (memory for their records was refused)\n",
                   static_cast<int>(unrecorded));
    if (listed.nGroups == 0) {
        Emit("korvane: no leaks\n");
    } else {
        EmitFormat("korvane: leaks: %d blocks, %d bytes, %d call stacks\n", static_cast<int>(listed.nBlocks),
                   static_cast<int>(listed.nBytes), static_cast<int>(listed.nGroups));
        WriteGroups(listed);
    }
    if (runtime.nBlocks != 0)
        EmitFormat("korvane: %d blocks, %d bytes held by the run-time library, not listed\n",
                   static_cast<int>(runtime.nBlocks), static_cast<int>(runtime.nBytes));
}

}  // namespace

void WriteLeakReport() {
    if (!recordsConfig.bOn) return;
    if (HandedOutBlocks() == 0) return;  // a module that served nothing has nothing to say
    recordsConfig.bOn = false;  // nothing recorded from here on
    const bool ending = module::ProcessEnding();
    const bool withHeap = ClaimHeapRecords(ending ? 1 : 1000);
    const bool locked = EnterSymbols(ending);
    WriteTheReport(withHeap, locked);
    if (locked) symbols::LeaveHandlerLock();
    if (withHeap) ReleaseHeapRecords();
}

void ReportBreakNumber(uint32_t number, uint32_t size) {
    char message[kMessageBytes];
    Format(message, kMessageBytes, "korvane: allocation number %d (%d bytes)\n", static_cast<int>(number),
           static_cast<int>(size));
    ReportWithStack(message);
    if (os::DebuggerAttached()) os::RaiseBreakpoint();
}

}  // namespace korvane::pool::checked
