// misuse_report.cpp - see misuse_report.h.
#include "checked/misuse_report.h"

#include <stdarg.h>

#include <new>

#include "Korvane.h"
#include "module/compiler.h"
#include "module/platform.h"
#include "checked/entry_frames.h"
#include "checked/misuse_places.h"
#include "checked/module_frames.h"
#include "checked/report_output.h"
#include "checked/suppressions.h"
#include "symbols/symbol_handler.h"
#include "symbols/symbol_lookup.h"
#include "symbols/current_point.h"
#include "symbols/debug_help.h"
#include "symbols/frame_forms.h"
#include "checked/try_handler_lock.h"
#include "symbols/handler_lock.h"
#include "symbols/stack_walk.h"
#include "symbols/frame_chain.h"

namespace korvane::pool::checked {
namespace {

constexpr uint32_t kMessageBytes = 512;
constexpr uint32_t kLineBytes = 2200;  // a frame line: two 1,023-character names
constexpr int kCapturedFrames = 40;
constexpr int kPrintedFrames = 24;

const char* const kKindNames[] = {"double delete",  "invalid delete",     "write after delete",
                                  "corrupted link", "write past the end", "mismatched release",
                                  "double free",    "invalid free"};
static_assert(sizeof kKindNames / sizeof kKindNames[0] == kMisuseKinds, "a name for every kind");
// The C heap's kinds are counted after the others, and only once one is
// found, so that a program without them keeps its line.
constexpr uint32_t kFirstHeapKind = kMismatchedRelease;
const char kFrameIndent[] = "    ";
const char kNoStackLine[] = "    (no call stack: %s)\n";
const char kHandlerKept[] = "another thread held the symbol handler";
const char kStoryFrameIndent[] = "        ";
const char kStoryNoStackLine[] = "        (no call stack: %s)\n";

uint32_t misuseCounts[kMisuseKinds];
uint32_t leftOut;  // reports not written: their place was reported
bool unloading;
bool broke;  // the first misuse's breakpoint was raised

// The entries live in static storage (two 1 KiB names each); only the
// holder of the symbol handler's lock uses them. Raw storage, so that the
// module runs no constructor at load.
alignas(SCallStackEntry) unsigned char frameStorage[kCapturedFrames * sizeof(SCallStackEntry)];
char lineBuffer[kLineBytes];

void Format(char* target, uint32_t room, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    os::FormatBoundedCLocale(target, room, format, arguments);
    va_end(arguments);
}

// Why a stack must not be taken now; null when it may.
const char* StackUnsafeReason() {
    if (__atomic_load_n(&unloading, __ATOMIC_ACQUIRE)) return "the library is unloading";
    if (os::InsideLoader()) return "inside the module loader";
    if (symbols::HandlerLockHeldHere())
        return "found inside a symbol-handler call or a report on this thread";
    return nullptr;
}

bool InOwnModule(uint32_t address) {
    uintptr_t low, high;
    os::OwnModuleRange(&low, &high);
    return address >= low && address < high;
}

// The first frame outside this module: the client's call into the library.
// When the library is linked into the program itself there is none; then
// everything but the capture's own frame is shown.
int FirstClientFrame(const SCallStackEntry* entries, int count) {
    for (int i = 1; i < count; ++i)
        if (!InOwnModule(entries[i].nAddress)) return i;
    return count > 1 ? 1 : count;
}

// The reports' own symbol-handler session, on a duplicate of the process
// handle like a capture's, searching the modules' own folders only
// (symbol_handler.h): opened by the first report that takes a stack
// (reading the modules' debug information is what makes it slow) and kept,
// so that later reports cost a walk and a few lookups. Null while it cannot
// be opened; each report then tries again.
void* reportSession;

void* ReportSession() {
    if (reportSession == nullptr) reportSession = symbols::OpenReportSession();
    return reportSession;
}

// ---- Frames resolved once ------------------------------------------------
// What the symbol handler and the DWARF reader answered for a frame, kept
// for the process's life: a later report of the same code resolves nothing.
// An address whose module was unloaded and another loaded in its place
// keeps the first module's names. Used under the symbol handler's lock.
struct NamedFrame {
    uint32_t nAddress;  // 0: empty
    int nLine;
    const char* szFile;
    const char* szFunction;
    const char* szModule;      // the image's path: the symbol handler's, else the loader's
    const char* szModuleName;  // without a source line: the module form's (module_frames.h)
    const char* szExport;
    uint32_t nOffset;
    FrameClass nClass;  // entry_frames.h
};

// A frame's line into lineBuffer, in its form (frame_forms.h).
void WriteNamed(const NamedFrame& named, const char* indent) {
    frames::WriteFrameLine(
        lineBuffer, kLineBytes, indent,
        frames::FrameText{named.szFile, named.nLine, named.szFunction},
        frames::ModuleFrameText{named.szModuleName, named.nOffset, named.szExport});
}

// What suppression rules match: a frame without a name of its own is
// matched by its module's export too.
FrameNames MatchedNames(const NamedFrame& named) {
    const bool unnamed = named.szFunction[0] == '?' && named.szFunction[1] == '\0';
    return FrameNames{named.szFile, named.nLine, unnamed ? named.szExport : named.szFunction,
                      named.szModule};
}

constexpr uint32_t kNamedFrames = 2048;  // a power of two
constexpr uint32_t kNameBytes = 256 * 1024;

NamedFrame namedFrames[kNamedFrames];
uint32_t namedCount;
char nameArena[kNameBytes];
uint32_t nameArenaUsed;
NamedFrame unkeptFrame;  // when the cache is full
alignas(CSymString) unsigned char nameFile[sizeof(CSymString)];
alignas(CSymString) unsigned char nameFunction[sizeof(CSymString)];
alignas(CSymString) unsigned char nameModule[sizeof(CSymString)];
ModuleFrame moduleFrame;  // of the frame being resolved, under the symbol handler's lock

bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

const char* KeepName(const char* text) {
    uint32_t length = 0;
    while (text[length] != '\0') ++length;
    if (nameArenaUsed + length + 1 > kNameBytes) return nullptr;
    char* kept = nameArena + nameArenaUsed;
    for (uint32_t i = 0; i <= length; ++i) kept[i] = text[i];
    nameArenaUsed += length + 1;
    return kept;
}

// Outer entries hold return addresses: resolved at the call instruction.
// Modules loaded since the session's last look are made known to it when
// an address lies in no module it knows, once a report: the refresh costs
// milliseconds under Wine.
bool modulesRefreshed;  // in this report

const NamedFrame& NameOf(void* session, uint32_t address) {
    uint32_t i = (address * 0x9E3779B1u) & (kNamedFrames - 1);
    for (; namedFrames[i].nAddress != 0; i = (i + 1) & (kNamedFrames - 1))
        if (namedFrames[i].nAddress == address) return namedFrames[i];
    CSymString* file = new (nameFile) CSymString;
    CSymString* function = new (nameFunction) CSymString;
    CSymString* module = new (nameModule) CSymString;
    int line = 0;
    const uint32_t at = frames::LookUpAddress(address, frames::kReturnFrame);
    bool found = session != nullptr &&
                 symbols::LookUpSymbol(session, at, module, file, &line, function, kReportNames);
    if (found && !modulesRefreshed && SameText(module->szText, frames::kUnresolved)) {
        debug_help::RefreshModules(session);
        modulesRefreshed = true;
        found = symbols::LookUpSymbol(session, at, module, file, &line, function, kReportNames);
    }
    if (!found) {
        if (file->szText[0] == '\0') file->Set(frames::kUnresolved);
        if (function->szText[0] == '\0') function->Set(frames::kUnresolved);
        if (module->szText[0] == '\0') module->Set(frames::kUnresolved);
    }
    const bool sourceLine = frames::HasSourceLine(file->szText, line);
    if (!sourceLine || SameText(module->szText, frames::kUnresolved)) {
        FindModuleFrame(at, moduleFrame);
        if (SameText(module->szText, frames::kUnresolved)) module->Set(moduleFrame.szPath);
    }
    const char* moduleName = sourceLine ? frames::kUnresolved : moduleFrame.szName;
    const char* exportName = sourceLine ? frames::kUnresolved : moduleFrame.szFunction;
    const uint32_t offset = sourceLine ? at : moduleFrame.nOffset;
    unkeptFrame = NamedFrame{address,    line,       file->szText, function->szText, module->szText,
                             moduleName, exportName, offset,       kOrdinaryFrame};
    unkeptFrame.nClass =
        ClassifyFrame(FrameNames{file->szText, line, function->szText, module->szText});
    if (session == nullptr || namedCount >= kNamedFrames / 4 * 3)
        return unkeptFrame;  // nothing kept unresolved
    const uint32_t mark = nameArenaUsed;
    const char* keptFile = KeepName(file->szText);
    const char* keptFunction = keptFile != nullptr ? KeepName(function->szText) : nullptr;
    const char* keptModule = keptFunction != nullptr ? KeepName(module->szText) : nullptr;
    const char* keptName = keptModule == nullptr ? nullptr
                           : sourceLine          ? frames::kUnresolved
                                                 : KeepName(moduleName);
    const char* keptExport = keptName == nullptr ? nullptr
                             : sourceLine        ? frames::kUnresolved
                                                 : KeepName(exportName);
    if (keptExport == nullptr) {
        nameArenaUsed = mark;
        return unkeptFrame;
    }
    namedFrames[i] = NamedFrame{address,  line,       keptFile, keptFunction,      keptModule,
                                keptName, keptExport, offset,   unkeptFrame.nClass};
    ++namedCount;
    return namedFrames[i];
}

// The offending call's entries, walked and then resolved, in frameStorage.
struct WalkedStack {
    int nFirst;  // the first client frame
    int nEnd;    // past the last printed one
};

// Under the symbol handler's lock. The walk is CollectCallStack's
// (stack_walk.h), from the current point; it resolves nothing, so that a
// report of a known place costs the walk and a comparison.
KORVANE_NOINLINE WalkedStack WalkStack(void* session) {
    SCallStackEntry* entries = reinterpret_cast<SCallStackEntry*>(frameStorage);
    const symbols::CodePoint here = symbols::TakeCurrentPoint();
    debug_help::PointContext start(here.nProgramCounter, here.nFramePointer, here.nStackPointer);
    const int count = symbols::WalkCallStack(session, *start.Pointers(), kCapturedFrames,
                                             [entries](int index, uint32_t programCounter) {
                                                 new (&entries[index]) SCallStackEntry;
                                                 entries[index].nAddress = programCounter;
                                             });
    const int first = FirstClientFrame(entries, count);
    return WalkedStack{first, first + kPrintedFrames < count ? first + kPrintedFrames : count};
}

// Outer entries hold return addresses, so they are resolved at the call
// instruction, as the allocation report names its call sites. Gives the
// first suppression rule of `kind` that a frame matches, and each frame's
// line hash into `hashes`.
int ResolveFrames(void* session, const WalkedStack& walked, const char* kind, uint32_t* hashes) {
    const SCallStackEntry* entries = reinterpret_cast<const SCallStackEntry*>(frameStorage);
    const bool suppressing = SuppressionsLoaded();
    int rule = kNoSuppression;
    for (int i = walked.nFirst; i < walked.nEnd; ++i) {
        const NamedFrame& named = NameOf(session, entries[i].nAddress);
        if (suppressing && rule == kNoSuppression) rule = MatchingRule(kind, MatchedNames(named));
        WriteNamed(named, kFrameIndent);
        hashes[i - walked.nFirst] = HashLine(lineBuffer);
    }
    return rule;
}

// Up to the program's entry or the thread's start routine (entry_frames.h).
void WriteFrames(void* session, const WalkedStack& walked) {
    const SCallStackEntry* entries = reinterpret_cast<const SCallStackEntry*>(frameStorage);
    const uint32_t printed =
        FramesToPrint(static_cast<uint32_t>(walked.nEnd - walked.nFirst), [&](uint32_t i) {
            return NameOf(session, entries[walked.nFirst + static_cast<int>(i)].nAddress).nClass;
        });
    const int end = walked.nFirst + static_cast<int>(printed);
    for (int i = walked.nFirst; i < end; ++i) {
        WriteNamed(NameOf(session, entries[i].nAddress), kFrameIndent);
        Emit(lineBuffer);
    }
}

// Under the symbol handler's lock, on the kept session: the walk from the
// exception's context, every frame shown; the first is the faulting
// instruction itself, looked up there (frame_forms.h), so that it names the
// line of the bad access. A leaf's caller that the walk left out goes in
// second.
void WriteFaultStack(const _EXCEPTION_POINTERS& pointers, void* session, uint32_t leafCaller) {
    SCallStackEntry* entries = reinterpret_cast<SCallStackEntry*>(frameStorage);
    int count = symbols::WalkCallStack(session, pointers, kCapturedFrames - 1,
                                       [entries](int index, uint32_t programCounter) {
                                           new (&entries[index]) SCallStackEntry;
                                           entries[index].nAddress = programCounter;
                                       });
    if (leafCaller != 0 && count >= 1 && (count == 1 || entries[1].nAddress != leafCaller)) {
        new (&entries[count]) SCallStackEntry;
        for (int i = count; i > 1; --i) entries[i].nAddress = entries[i - 1].nAddress;
        entries[1].nAddress = leafCaller;
        ++count;
    }
    const int end = count < kPrintedFrames ? count : kPrintedFrames;
    for (int i = 0; i < end; ++i) {
        SCallStackEntry& frame = entries[i];
        const uint32_t at = frames::LookUpAddress(
            frame.nAddress, frames::WalkedFrameKind(static_cast<uint32_t>(i)));
        symbols::LookUpSymbol(session, at, nullptr, &frame.sFile, &frame.nLine, &frame.sFunction,
                              kReportNames);
        if (!frames::HasSourceLine(frame.sFile.szText, frame.nLine))
            FindModuleFrame(at, moduleFrame);
        frames::WriteFrameLine(
            lineBuffer, kLineBytes, kFrameIndent,
            frames::FrameText{frame.sFile.szText, frame.nLine, frame.sFunction.szText},
            moduleFrame.Text());
        Emit(lineBuffer);
    }
    if (count == 0) Emit("    (no call stack: the walk from the fault's context found no frame)\n");
}

// What becomes of a report whose stack was walked.
struct Verdict {
    bool bWrite;
    int nRule;  // the suppressing rule, or kNoSuppression
};

Verdict Suppressed(int rule) { return Verdict{false, rule}; }

// The return addresses on the frame records' chain from here, outside
// this module: the key that a repeated place is known by at once.
struct Chain {
    uint32_t frames[kPlaceFrames];
    int nCount;
};

KORVANE_NOINLINE Chain WalkChain() {
    Chain chain;
    chain.nCount = 0;
    symbols::ChainCursor cursor(
        static_cast<const symbols::ChainRecord*>(__builtin_frame_address(0)));
    for (uint32_t address = cursor.Next(); address != 0 && chain.nCount < kPlaceFrames;
         address = cursor.Next())
        if (!InOwnModule(address)) chain.frames[chain.nCount++] = address;
    return chain;
}

// The chain's entries as the report's stack: the platform's walk costs
// milliseconds a stack under Wine, and the chain gives the same entries for
// code built with frame pointers, as the allocation stacks rely on too.
WalkedStack ChainStack(const Chain& chain) {
    SCallStackEntry* entries = reinterpret_cast<SCallStackEntry*>(frameStorage);
    const int count = chain.nCount < kPrintedFrames ? chain.nCount : kPrintedFrames;
    for (int i = 0; i < count; ++i) {
        new (&entries[i]) SCallStackEntry;
        entries[i].nAddress = chain.frames[i];
    }
    return WalkedStack{0, count};
}

// Known places by their addresses (nothing resolved), then by their
// resolved lines; a new place is kept under every key.
Verdict JudgePlace(MisuseKind kind, void* session, const WalkedStack& walked, const Chain& chain) {
    const SCallStackEntry* entries = reinterpret_cast<const SCallStackEntry*>(frameStorage);
    const int count = walked.nEnd - walked.nFirst;
    const bool dedupe = !misuseConfig.bReportAll && count > 0;
    uint32_t addresses[kPlaceFrames];
    for (int i = 0; i < count && i < kPlaceFrames; ++i)
        addresses[i] = entries[walked.nFirst + i].nAddress;
    if (dedupe)
        if (const MisusePlace* place = FindPlace(kind, PlaceKey::kAddresses, addresses, count)) {
            if (chain.nCount > 0)
                AddPlace(kind, PlaceKey::kChain, chain.frames, chain.nCount, place->nRule);
            return Verdict{false, place->nRule};
        }
    uint32_t hashes[kPrintedFrames];
    const int rule = ResolveFrames(session, walked, kKindNames[kind], hashes);
    if (dedupe) {
        if (const MisusePlace* place = FindPlace(kind, PlaceKey::kLines, hashes, count)) {
            AddPlace(kind, PlaceKey::kAddresses, addresses, count, place->nRule);
            if (chain.nCount > 0)
                AddPlace(kind, PlaceKey::kChain, chain.frames, chain.nCount, place->nRule);
            return Verdict{false, place->nRule};
        }
        AddPlace(kind, PlaceKey::kAddresses, addresses, count, rule);
        AddPlace(kind, PlaceKey::kLines, hashes, count, rule);
    }
    if (dedupe && chain.nCount > 0)
        AddPlace(kind, PlaceKey::kChain, chain.frames, chain.nCount, rule);
    return rule != kNoSuppression ? Suppressed(rule) : Verdict{true, kNoSuppression};
}

// ---- The block's story ---------------------------------------------------

// A recorded stack's entries, return addresses resolved at the call
// instruction; `unresolved` says why they cannot be looked up now.
void WriteRecordedStack(const InternedStack& stack, void* session, const char* unresolved) {
    if (unresolved != nullptr) {
        char line[kMessageBytes];  // maybe without the lock: not the shared buffer
        Format(line, kMessageBytes, kStoryNoStackLine, unresolved);
        Emit(line);
        return;
    }
    if (stack.nFrames == 0)
        Emit("        (no call stack: the caller's frame record could not be read)\n");
    const uint32_t printed = FramesToPrint(
        stack.nFrames, [&](uint32_t i) { return NameOf(session, stack.Frames()[i]).nClass; });
    for (uint32_t i = 0; i < printed; ++i) {
        WriteNamed(NameOf(session, stack.Frames()[i]), kStoryFrameIndent);
        Emit(lineBuffer);
    }
}

void WriteStory(const BlockStory& story, void* session, const char* unresolved) {
    if (story.nKind == kRecordsOff)
        return Emit("    (no allocation record: records are off, KORVANE_LEAKS=0)\n");
    if (story.nKind == kNoRecord) return Emit("    (no allocation record of this block)\n");
    char line[kMessageBytes];
    Format(line, kMessageBytes, "    allocated by thread %d as allocation number %u:\n",
           static_cast<int>(story.pAllocated->nThread), story.nNumber);
    Emit(line);
    WriteRecordedStack(*story.pAllocated, session, unresolved);
    if (story.nKind != kReleasedBlock) return;
    if (story.pReleased == nullptr)
        return Emit("    released by a call whose stack could not be kept\n");
    Format(line, kMessageBytes, "    released by thread %d:\n",
           static_cast<int>(story.pReleased->nThread));
    Emit(line);
    WriteRecordedStack(*story.pReleased, session, unresolved);
}

// Without a stack of the call: at unload (inside the loader, as the leak
// report is) the story is still resolved on the kept session, which loads
// no module, when the symbol handler's lock is free at the first try; it is
// never waited for. Inside another module's loading, or inside a symbol
// call, nothing is looked up.
void WriteStoryWithoutStack(const BlockStory& story, const char* reason) {
    if (!__atomic_load_n(&unloading, __ATOMIC_ACQUIRE)) return WriteStory(story, nullptr, reason);
    if (!symbols::TryEnterHandlerLock(1)) return WriteStory(story, nullptr, kHandlerKept);
    modulesRefreshed = false;
    void* session = reportSession;
    WriteStory(story, session, session != nullptr ? nullptr : "no symbol-handler session");
    symbols::LeaveHandlerLock();
}

void Count(MisuseKind kind) { __atomic_add_fetch(&misuseCounts[kind], 1u, __ATOMIC_RELAXED); }

// Once, after the first misuse written, and outside the symbol handler's
// lock: the debugger stops on the thread that made the misuse.
void BreakAfterFirstMisuse() {
    if (!misuseConfig.bBreakOnMisuse || !os::DebuggerAttached()) return;
    if (__atomic_exchange_n(&broke, true, __ATOMIC_ACQ_REL)) return;
    Emit("korvane: stopping at the first misuse (KORVANE_BREAK_ON_MISUSE)\n");
    os::RaiseBreakpoint();
}

void Report(MisuseKind kind, const BlockStory* story, const char* format, va_list arguments) {
    char message[kMessageBytes];
    const char* reason = StackUnsafeReason();
    if (reason == nullptr && !symbols::EnterHandlerLock()) reason = kHandlerKept;
    if (reason != nullptr) {
        os::FormatBoundedCLocale(message, kMessageBytes, format, arguments);
        Count(kind);
        char line[kMessageBytes];
        Format(line, kMessageBytes, kNoStackLine, reason);
        Emit(message);
        Emit(line);
        if (story != nullptr) WriteStoryWithoutStack(*story, reason);
        return BreakAfterFirstMisuse();
    }
    modulesRefreshed = false;
    const Chain chain = WalkChain();
    const MisusePlace* known = misuseConfig.bReportAll || chain.nCount == 0
                                   ? nullptr
                                   : FindPlace(kind, PlaceKey::kChain, chain.frames, chain.nCount);
    WalkedStack walked{0, 0};
    Verdict verdict{false, known != nullptr ? known->nRule : kNoSuppression};
    if (known == nullptr) {
        void* session = ReportSession();
        walked = chain.nCount > 0 ? ChainStack(chain) : WalkStack(session);
        verdict = JudgePlace(kind, session, walked, chain);
    }
    if (verdict.nRule != kNoSuppression) {
        NoteSuppressed(verdict.nRule);
    } else {
        Count(kind);
        if (!verdict.bWrite) ++leftOut;
    }
    if (verdict.bWrite) {
        os::FormatBoundedCLocale(message, kMessageBytes, format,
                                 arguments);  // only for a report written
        Emit(message);
        WriteFrames(reportSession, walked);
        if (story != nullptr) WriteStory(*story, reportSession, nullptr);
    }
    symbols::LeaveHandlerLock();
    if (verdict.bWrite) BreakAfterFirstMisuse();
}

}  // namespace

void ReportMisuse(MisuseKind kind, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Report(kind, nullptr, format, arguments);
    va_end(arguments);
}

void ReportBlockMisuse(MisuseKind kind, const BlockStory& story, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Report(kind, &story, format, arguments);
    va_end(arguments);
}

void ReportWritePastEnd(const void* block, uint32_t size, int sizeClass, uint32_t blockBytes,
                        GuardDamage damage, const BlockStory& story) {
    char where[64];
    if (sizeClass < 0)
        Format(where, sizeof where, "heap block, %u bytes", blockBytes);
    else
        Format(where, sizeof where, "class %d, %u bytes", sizeClass, blockBytes);
    ReportBlockMisuse(
        kWritePastEnd, story,
        "korvane: write past the end of the %u-byte block at 0x%08X (%s): %u %s changed, the first "
        "at offset %u\n",
        size, static_cast<unsigned>(reinterpret_cast<uintptr_t>(block)), where, damage.nChanged,
        BytesWord(damage.nChanged), size + damage.nFirst);
}

void ReportFault(const char* message, const _EXCEPTION_POINTERS& pointers, const BlockStory& story,
                 uint32_t leafCaller) {
    constexpr uint32_t kFaultTries = 200;  // a report on another thread takes milliseconds
    const char* reason = StackUnsafeReason();
    if (reason == nullptr && !symbols::TryEnterHandlerLock(kFaultTries))
        reason = "another thread held the symbol handler";
    else if (reason == nullptr && reportSession == nullptr) {
        symbols::LeaveHandlerLock();
        reason = "no symbol-handler session";
    }
    if (reason != nullptr) {
        char line[kMessageBytes];
        Format(line, kMessageBytes, kNoStackLine, reason);
        Emit(message);
        Emit(line);
        return WriteStory(story, nullptr, reason);
    }
    Emit(message);
    WriteFaultStack(pointers, reportSession, leafCaller);
    WriteStory(story, reportSession, nullptr);
    symbols::LeaveHandlerLock();
}

void ReportWithStack(const char* message) {
    const char* reason = StackUnsafeReason();
    if (reason == nullptr && !symbols::EnterHandlerLock()) reason = kHandlerKept;
    if (reason != nullptr) {
        char line[kMessageBytes];
        Format(line, kMessageBytes, kNoStackLine, reason);
        Emit(message);
        Emit(line);
        return;
    }
    modulesRefreshed = false;
    Emit(message);
    void* session = ReportSession();
    const WalkedStack walked = WalkStack(session);
    uint32_t hashes[kPrintedFrames];
    ResolveFrames(session, walked, "", hashes);
    WriteFrames(session, walked);
    symbols::LeaveHandlerLock();
}

void PrepareReportSymbols() {
    if (!symbols::EnterHandlerLock()) return;
    if (reportSession == nullptr) reportSession = symbols::OpenReportSession();
    symbols::LeaveHandlerLock();
}

void* KeptReportSession() { return reportSession; }

void BeginUnload() { __atomic_store_n(&unloading, true, __ATOMIC_RELEASE); }

void ReportAtUnload() {
    BeginUnload();
    uint32_t any = 0;
    for (uint32_t& count : misuseCounts) any |= __atomic_load_n(&count, __ATOMIC_RELAXED);
    if (any == 0) return;
    char line[kMessageBytes];
    const bool heapKinds = (misuseCounts[kMismatchedRelease] | misuseCounts[kDoubleFree] |
                            misuseCounts[kInvalidFree]) != 0;
    const uint32_t shown = heapKinds ? kMisuseKinds : kFirstHeapKind;
    uint32_t at = 0;
    Format(line, kMessageBytes, "korvane: misuse counts:");
    for (uint32_t k = 0; k < shown; ++k) {
        while (line[at] != '\0') ++at;
        Format(line + at, kMessageBytes - at, "%s %s %d", k == 0 ? "" : ",", kKindNames[k],
               static_cast<int>(misuseCounts[k]));
    }
    while (line[at] != '\0') ++at;
    Format(line + at, kMessageBytes - at, "\n");
    Emit(line);
    if (leftOut != 0)
        EmitFormat("korvane: %u more reports of misuse at places already reported were left out\n",
                   static_cast<unsigned>(leftOut));
}

const char* MisuseKindName(MisuseKind kind) {
    return kind < kMisuseKinds ? kKindNames[kind] : "misuse";
}

MisuseConfig misuseConfig;

}  // namespace korvane::pool::checked
