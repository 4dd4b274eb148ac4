// leak_report.cpp - see leak_report.h.
//
// What it relies on at exit: the records and interned stacks are plain
// memory of the module's own (no lock but the heap records' spin lock and
// the symbol handler's, both only tried); the symbol session was opened
// before exit, outside the loader, when the first record was made
// (PrepareReportSymbols), so dbghelp is bound and nothing here loads a
// module; the session's module list is refreshed, and lookups read the
// modules' debug information from their files. Its own memory (the groups,
// the resolved lines) is reserved and committed address space.
#include "checked/leak_report.h"

#include <stdarg.h>

#include <algorithm>
#include <new>

#include "Korvane.h"
#include "module/module_life.h"
#include "module/platform.h"
#include "checked/alloc_records.h"
#include "checked/entry_frames.h"
#include "checked/heap_registry.h"
#include "checked/misuse_report.h"
#include "checked/module_frames.h"
#include "checked/report_output.h"
#include "checked/runtime_blocks.h"
#include "checked/side_arena.h"
#include "checked/suppressions.h"
#include "checked/try_handler_lock.h"
#include "symbols/debug_help.h"
#include "symbols/frame_forms.h"
#include "symbols/handler_lock.h"
#include "symbols/symbol_lookup.h"

namespace korvane::pool::checked {
namespace {

constexpr uint32_t kDataBytes = 32;
constexpr uint32_t kMessageBytes = 512;

const char kFrameIndent[] = "    ";

// Live blocks are distinct memory of one 32-bit process: their bytes add
// up to less than 4 GiB.
struct Totals {
    uint32_t nBlocks;
    uint32_t nBytes;
    uint32_t nStacks;
    uint32_t nFrames;
};

void Add(Totals& totals, const InternedStack& stack) {
    totals.nBlocks += stack.tally.nBlocks;
    totals.nBytes += stack.tally.nBytes;
    ++totals.nStacks;
    totals.nFrames += stack.nFrames;
}

// ---- Frames, each distinct address resolved once ------------------------
// A frame's line is kept once per distinct text, so that two addresses on
// one line (a loop unrolled into two calls, two `new`s in one statement)
// give one pointer: a stack's printed form is then its thread and the
// pointers of its lines.
struct ResolvedFrame {
    uint32_t nAddress;  // 0: empty
    const char* szLine;
    FrameClass nClass;  // entry_frames.h
};

struct KeptLine {
    uint32_t nHash;
    const char* szLine;  // null: empty
};

Arena reportArena;
ResolvedFrame* resolved;  // null: refused, each frame formatted when written
KeptLine* keptLines;
uint32_t resolvedMask;
void* session;

alignas(CSymString) unsigned char fileStorage[sizeof(CSymString)];
alignas(CSymString) unsigned char functionStorage[sizeof(CSymString)];
char lineBuffer[kReportLineBytes];

uint32_t TableCapacity(uint32_t entries) {
    uint32_t capacity = 64;
    while (capacity < entries * 2) capacity *= 2;
    return capacity;
}

void MakeFrameCache(uint32_t frames) {
    const uint32_t capacity = TableCapacity(frames);
    resolved =
        static_cast<ResolvedFrame*>(TakeFromArena(reportArena, capacity * sizeof(ResolvedFrame)));
    keptLines = static_cast<KeptLine*>(TakeFromArena(reportArena, capacity * sizeof(KeptLine)));
    if (keptLines == nullptr) resolved = nullptr;
    resolvedMask = resolved != nullptr ? capacity - 1 : 0;
}

void Format(char* target, uint32_t room, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    os::FormatBounded(target, room, format, arguments);
    va_end(arguments);
}

bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

alignas(CSymString) unsigned char moduleStorage[sizeof(CSymString)];
ModuleFrame moduleFrame;    // of the frame last looked up without a source line
FrameClass formattedClass;  // of the frame last formatted

// A frame without a source line is named by its module (module_frames.h);
// the loader's path of the module stands for the symbol handler's where
// that gave none (a frame the DWARF reader named alone), for the rules.
void FindModule(uint32_t at, const CSymString& file, int line, CSymString* module) {
    if (frames::HasSourceLine(file.szText, line) && !SameText(module->szText, frames::kUnresolved))
        return;
    FindModuleFrame(at, moduleFrame);
    if (SameText(module->szText, frames::kUnresolved)) module->Set(moduleFrame.szPath);
}

// Into lineBuffer: the frame's line, resolved at the call instruction; its
// class into formattedClass.
void FormatFrame(uint32_t address) {
    CSymString* file = new (fileStorage) CSymString;
    CSymString* function = new (functionStorage) CSymString;
    CSymString* module = new (moduleStorage) CSymString;
    int line = 0;
    const uint32_t at = frames::LookUpAddress(address, frames::kReturnFrame);
    if (session == nullptr ||
        !symbols::LookUpSymbol(session, at, module, file, &line, function, kReportNames)) {
        if (file->szText[0] == '\0') file->Set(frames::kUnresolved);
        if (function->szText[0] == '\0') function->Set(frames::kUnresolved);
        if (module->szText[0] == '\0') module->Set(frames::kUnresolved);
    }
    FindModule(at, *file, line, module);
    formattedClass =
        ClassifyFrame(FrameNames{file->szText, line, function->szText, module->szText});
    frames::WriteFrameLine(lineBuffer, kReportLineBytes, kFrameIndent,
                           frames::FrameText{file->szText, line, function->szText},
                           moduleFrame.Text());
}

uint32_t HashText(const char* text) {
    uint32_t hash = 0x811C9DC5u;
    for (; *text != '\0'; ++text) hash = (hash ^ static_cast<uint8_t>(*text)) * 0x01000193u;
    return hash;
}

// The kept copy of `line`, one for each distinct text; null when refused.
const char* KeepLine(const char* line) {
    const uint32_t hash = HashText(line);
    uint32_t i = hash & resolvedMask;
    for (; keptLines[i].szLine != nullptr; i = (i + 1) & resolvedMask)
        if (keptLines[i].nHash == hash && SameText(keptLines[i].szLine, line))
            return keptLines[i].szLine;
    uint32_t length = 0;
    while (line[length] != '\0') ++length;
    char* kept = static_cast<char*>(TakeFromArena(reportArena, length + 1));
    if (kept == nullptr) return nullptr;
    for (uint32_t j = 0; j <= length; ++j) kept[j] = line[j];
    keptLines[i] = KeptLine{hash, kept};
    return kept;
}

// The frame's kept line and class; null when the cache or a copy was refused.
const char* KeptFrameLine(uint32_t address, FrameClass* frameClass = nullptr) {
    if (resolved == nullptr) return nullptr;
    uint32_t i = (address * 0x9E3779B1u) & resolvedMask;
    while (resolved[i].nAddress != 0 && resolved[i].nAddress != address) i = (i + 1) & resolvedMask;
    if (resolved[i].nAddress != address) {
        FormatFrame(address);
        const char* kept = KeepLine(lineBuffer);
        if (kept == nullptr) return nullptr;
        resolved[i] = ResolvedFrame{address, kept, formattedClass};
    }
    if (frameClass != nullptr) *frameClass = resolved[i].nClass;
    return resolved[i].szLine;
}

const char* FrameLine(uint32_t address) {
    if (const char* kept = KeptFrameLine(address)) return kept;
    FormatFrame(address);
    return lineBuffer;
}

// ---- Groups: the stacks that print the same -----------------------------
// A group is what a reader tells apart: one thread and the frames' lines.
// Stacks that differ only in addresses that resolve to the same lines are
// one group, their blocks and bytes added up.
struct PrintedGroup {
    const InternedStack* pStack;  // its first stack: the thread
    const char** ppLines;         // nPrinted kept lines
    uint32_t nPrinted;            // the frames up to the entry (entry_frames.h)
    uint32_t nHash;
    StackTally tally;  // over all its stacks
};

struct GroupList {
    PrintedGroup** ppGroups;  // largest first; null when memory was refused
    uint32_t nCount;
};

bool Listed(const InternedStack& stack) {
    return stack.tally.nBlocks != 0 && !HeldByRuntime(stack);
}

uint32_t HashPrinted(uint32_t thread, const char* const* lines, uint32_t count) {
    uint32_t hash = 0x811C9DC5u ^ thread;
    for (uint32_t i = 0; i < count; ++i)
        hash = (hash ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lines[i]))) * 0x01000193u;
    return hash ^ (hash >> 15);
}

bool SamePrinted(const PrintedGroup& group, uint32_t hash, const InternedStack& stack,
                 const char* const* lines, uint32_t printed) {
    if (group.nHash != hash || group.pStack->nThread != stack.nThread || group.nPrinted != printed)
        return false;
    for (uint32_t i = 0; i < printed; ++i)
        if (group.ppLines[i] != lines[i]) return false;
    return true;
}

void AddTally(StackTally& into, const StackTally& from) {
    if (from.nFirstNumber < into.nFirstNumber) {
        into.nFirstNumber = from.nFirstNumber;
        into.pFirstBlock = from.pFirstBlock;
        into.nFirstSize = from.nFirstSize;
    }
    if (from.nLastNumber > into.nLastNumber) into.nLastNumber = from.nLastNumber;
    into.nBlocks += from.nBlocks;
    into.nBytes += from.nBytes;
}

bool LargerFirst(const PrintedGroup* a, const PrintedGroup* b) {
    if (a->tally.nBytes != b->tally.nBytes) return a->tally.nBytes > b->tally.nBytes;
    if (a->tally.nBlocks != b->tally.nBlocks) return a->tally.nBlocks > b->tally.nBlocks;
    return a->tally.nFirstNumber < b->tally.nFirstNumber;
}

// The listed stacks' groups, each stack's frames resolved here (the
// frame cache is made first).
GroupList GatherGroups(uint32_t stacks) {
    const uint32_t capacity = TableCapacity(stacks);
    PrintedGroup** table =
        static_cast<PrintedGroup**>(TakeFromArena(reportArena, capacity * sizeof(void*)));
    PrintedGroup* store =
        static_cast<PrintedGroup*>(TakeFromArena(reportArena, stacks * sizeof(PrintedGroup)));
    PrintedGroup** sorted =
        static_cast<PrintedGroup**>(TakeFromArena(reportArena, stacks * sizeof(void*)));
    if (table == nullptr || store == nullptr || sorted == nullptr) return GroupList{nullptr, 0};
    uint32_t count = 0;
    bool refused = false;
    ForEachStack([&](InternedStack& stack) {
        if (refused || !Listed(stack)) return;
        const char* lines[kMaxStackFrames];
        FrameClass classes[kMaxStackFrames];
        for (uint32_t i = 0; i < stack.nFrames; ++i) {
            lines[i] = KeptFrameLine(stack.Frames()[i], &classes[i]);
            if (lines[i] == nullptr) {
                refused = true;
                return;
            }
        }
        const uint32_t printed =
            FramesToPrint(stack.nFrames, [&](uint32_t i) { return classes[i]; });
        const uint32_t hash = HashPrinted(stack.nThread, lines, printed);
        uint32_t slot = hash & (capacity - 1);
        for (; table[slot] != nullptr; slot = (slot + 1) & (capacity - 1)) {
            if (SamePrinted(*table[slot], hash, stack, lines, printed)) {
                AddTally(table[slot]->tally, stack.tally);
                return;
            }
        }
        const char** kept =
            static_cast<const char**>(TakeFromArena(reportArena, (printed + 1) * sizeof(void*)));
        if (kept == nullptr) {
            refused = true;
            return;
        }
        for (uint32_t i = 0; i < printed; ++i) kept[i] = lines[i];
        PrintedGroup* group = &store[count];
        *group = PrintedGroup{&stack, kept, printed, hash, stack.tally};
        table[slot] = group;
        sorted[count++] = group;
    });
    if (refused) return GroupList{nullptr, 0};
    std::sort(sorted, sorted + count, LargerFirst);
    return GroupList{sorted, count};
}

// ---- Writing ---------------------------------------------------------------
void WriteData(const StackTally& tally) {
    const uint32_t bytes = tally.nFirstSize < kDataBytes ? tally.nFirstSize : kDataBytes;
    const uint8_t* data = static_cast<const uint8_t*>(tally.pFirstBlock);
    char line[kMessageBytes];
    uint32_t at = 0;
    Format(line, kMessageBytes,
           "    data at 0x%08X:", static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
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
    for (uint32_t i = 0; i < bytes; ++i)
        line[at++] = data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
    line[at++] = '\n';
    line[at] = '\0';
    Emit(line);
}

// Every figure unsigned: a large-address-aware process can leak more than
// 2 GiB, and its thread ids and numbers are unsigned too.
void WriteHeader(const StackTally& tally, uint32_t thread, uint32_t index, uint32_t groups) {
    if (tally.nBlocks == 1)
        EmitFormat("korvane: leak %u of %u: %u blocks, %u bytes, allocation number %u, thread %u\n",
                   static_cast<unsigned>(index), static_cast<unsigned>(groups), 1u,
                   static_cast<unsigned>(tally.nBytes), static_cast<unsigned>(tally.nFirstNumber),
                   static_cast<unsigned>(thread));
    else
        EmitFormat(
            "korvane: leak %u of %u: %u blocks, %u bytes, allocation numbers %u to %u, thread %u\n",
            static_cast<unsigned>(index), static_cast<unsigned>(groups),
            static_cast<unsigned>(tally.nBlocks), static_cast<unsigned>(tally.nBytes),
            static_cast<unsigned>(tally.nFirstNumber), static_cast<unsigned>(tally.nLastNumber),
            static_cast<unsigned>(thread));
}

const char kNoStack[] = "    (no call stack: the caller's frame record could not be read)\n";

void WriteGroup(const PrintedGroup& group, uint32_t index, uint32_t groups) {
    WriteHeader(group.tally, group.pStack->nThread, index, groups);
    if (group.nPrinted == 0) Emit(kNoStack);
    for (uint32_t i = 0; i < group.nPrinted; ++i) Emit(group.ppLines[i]);
    WriteData(group.tally);
}

// Without the memory for the groups: each stack on its own, in table order.
void WriteStack(const InternedStack& stack, uint32_t index, uint32_t groups) {
    WriteHeader(stack.tally, stack.nThread, index, groups);
    if (stack.nFrames == 0) Emit(kNoStack);
    for (uint32_t i = 0; i < stack.nFrames; ++i) Emit(FrameLine(stack.Frames()[i]));
    WriteData(stack.tally);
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

// The groups, largest first; in the memory's absence every listed stack
// in table order, one group each.
uint32_t CountGroups(const GroupList& groups, const Totals& listed) {
    return groups.ppGroups != nullptr ? groups.nCount : listed.nStacks;
}

void WriteGroups(const GroupList& groups, uint32_t count) {
    if (groups.ppGroups != nullptr) {
        for (uint32_t i = 0; i < count; ++i) WriteGroup(*groups.ppGroups[i], i + 1, count);
        return;
    }
    uint32_t index = 0;
    ForEachStack([&](InternedStack& stack) {
        if (Listed(stack)) WriteStack(stack, ++index, count);
    });
}

// First, before the lines the monitor reads as the report's own.
void WriteSkippedSteps() {
    if (const uint32_t skipped = module::SkippedSteps())
        EmitFormat(
            "korvane: skipped at exit: %u steps whose lock a thread that ended with the process "
            "still held "
            "(drains, releases and records done without)\n",
            skipped);
}

// The rule of KORVANE_SUPPRESS that one of the group's frames matches.

int GroupRule(const PrintedGroup& group) {
    for (uint32_t i = 0; i < group.nPrinted; ++i) {
        CSymString* module = new (moduleStorage) CSymString;
        CSymString* file = new (fileStorage) CSymString;
        CSymString* function = new (functionStorage) CSymString;
        int line = 0;
        const uint32_t at = frames::LookUpAddress(group.pStack->Frames()[i], frames::kReturnFrame);
        symbols::LookUpSymbol(session, at, module, file, &line, function, kReportNames);
        FindModule(at, *file, line, module);
        const bool unnamed = SameText(function->szText, frames::kUnresolved) &&
                             !frames::HasSourceLine(file->szText, line);
        const int rule = MatchingRule(
            kLeakKindName,
            FrameNames{file->szText, line, unnamed ? moduleFrame.szFunction : function->szText,
                       module->szText});
        if (rule != kNoSuppression) return rule;
    }
    return kNoSuppression;
}

// Drops the suppressed groups, keeping the order, and their blocks and
// bytes from the listed totals.
void DropSuppressed(GroupList& groups, Totals& listed) {
    if (!SuppressionsLoaded() || groups.ppGroups == nullptr) return;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < groups.nCount; ++i) {
        PrintedGroup* group = groups.ppGroups[i];
        const int rule = GroupRule(*group);
        if (rule == kNoSuppression) {
            groups.ppGroups[kept++] = group;
            continue;
        }
        NoteSuppressed(rule);
        listed.nBlocks -= group->tally.nBlocks;
        listed.nBytes -= group->tally.nBytes;
    }
    groups.nCount = kept;
}

void WriteTheReport(bool withHeap, bool withSymbols) {
    WriteSkippedSteps();
    TallyLiveRecords(withHeap);
    Totals listed{}, runtime{};
    ClassifyRuntimeStacks(session);
    ForEachStack([&](InternedStack& stack) {
        if (stack.tally.nBlocks == 0) return;
        Add(HeldByRuntime(stack) ? runtime : listed, stack);
    });
    if (!withHeap)
        Emit(
            "korvane: heap blocks not listed: their records were held by a thread that ended with "
            "the process\n");
    if (!withSymbols)
        Emit("korvane: frames not resolved: another thread held the symbol handler\n");
    if (const uint32_t unrecorded = UnrecordedBlocks())
        EmitFormat("korvane: unrecorded blocks: %u (memory for their records was refused)\n",
                   static_cast<unsigned>(unrecorded));
    GroupList groups{nullptr, 0};
    if (listed.nStacks != 0) {
        MakeFrameCache(listed.nFrames);
        groups = GatherGroups(listed.nStacks);
        DropSuppressed(groups, listed);
    }
    const uint32_t count = listed.nStacks == 0 ? 0 : CountGroups(groups, listed);
    if (count == 0) {
        Emit("korvane: no leaks\n");
    } else {
        EmitFormat("korvane: leaks: %u blocks, %u bytes, %u call stacks\n",
                   static_cast<unsigned>(listed.nBlocks), static_cast<unsigned>(listed.nBytes),
                   static_cast<unsigned>(count));
        WriteGroups(groups, count);
    }
    if (runtime.nBlocks != 0)
        EmitFormat("korvane: %u blocks, %u bytes held by the run-time library, not listed\n",
                   static_cast<unsigned>(runtime.nBlocks), static_cast<unsigned>(runtime.nBytes));
}

}  // namespace

void WriteLeakReport() {
    if (!recordsConfig.bOn) return;
    if (HandedOutBlocks() == 0) return;  // a module that served nothing has nothing to say
    recordsConfig.bOn = false;           // nothing recorded from here on
    const bool ending = module::ProcessEnding();
    const bool withHeap = ClaimHeapRecords(ending ? 1 : 1000);
    const bool locked = EnterSymbols(ending);
    WriteTheReport(withHeap, locked);
    if (locked) symbols::LeaveHandlerLock();
    if (withHeap) ReleaseHeapRecords();
}

void ReportBreakNumber(uint32_t number, uint32_t size) {
    char message[kMessageBytes];
    Format(message, kMessageBytes, "korvane: allocation number %u (%u bytes)\n",
           static_cast<unsigned>(number), static_cast<unsigned>(size));
    ReportWithStack(message);
    if (os::DebuggerAttached()) os::RaiseBreakpoint();
}

}  // namespace korvane::pool::checked
