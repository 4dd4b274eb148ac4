// misuse_report.cpp - see misuse_report.h.
#include "checked/misuse_report.h"

#include <stdarg.h>

#include <new>

#include "Korvane.h"
#include "module/compiler.h"
#include "module/platform.h"
#include "checked/report_output.h"
#include "symbols/symbol_handler.h"
#include "symbols/symbol_lookup.h"
#include "symbols/current_point.h"
#include "symbols/debug_help.h"
#include "symbols/frame_forms.h"
#include "checked/try_handler_lock.h"
#include "symbols/handler_lock.h"
#include "symbols/stack_walk.h"

namespace korvane::pool::checked {
namespace {

constexpr uint32_t kMessageBytes = 512;
constexpr uint32_t kLineBytes = 2200;  // a frame line: two 1,023-character names
constexpr int kCapturedFrames = 40;
constexpr int kPrintedFrames = 24;

const char kCountsLine[] =
    "korvane: misuse counts: double delete %d, invalid delete %d, write after delete %d, corrupted link %d, "
    "write past the end %d\n";
const char kFrameIndent[] = "    ";
const char kNoStackLine[] = "    (no call stack: %s)\n";
const char kHandlerKept[] = "another thread held the symbol handler";
const char kStoryFrameIndent[] = "        ";
const char kStoryNoStackLine[] = "        (no call stack: %s)\n";

uint32_t misuseCounts[kMisuseKinds];
bool unloading;

// The frames live in static storage (two 1 KiB names each); only the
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
    if (symbols::HandlerLockHeldHere()) return "found inside a symbol-handler call or a report on this thread";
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
int FirstClientFrame(const SCallStackEntry* frames, int count) {
    for (int i = 1; i < count; ++i)
        if (!InOwnModule(frames[i].nAddress)) return i;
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
    if (reportSession != nullptr) {
        debug_help::RefreshModules(reportSession);
        return reportSession;
    }
    reportSession = symbols::OpenReportSession();
    return reportSession;
}

// Under the symbol handler's lock. The walk is CollectCallStack's
// (stack_walk.h), from the current point; the printed frames are outer
// ones, return addresses, resolved at the call instruction
// (frame_forms.h), as the allocation report names its call sites.
KORVANE_NOINLINE void WriteStack() {
    SCallStackEntry* entries = reinterpret_cast<SCallStackEntry*>(frameStorage);
    void* session = ReportSession();
    const symbols::CodePoint here = symbols::TakeCurrentPoint();
    debug_help::PointContext start(here.nProgramCounter, here.nFramePointer, here.nStackPointer);
    const int count = symbols::WalkCallStack(session, *start.Pointers(), kCapturedFrames,
                                             [entries](int index, uint32_t programCounter) {
                                                 new (&entries[index]) SCallStackEntry;
                                                 entries[index].nAddress = programCounter;
                                             });
    const int first = FirstClientFrame(entries, count);
    const int end = first + kPrintedFrames < count ? first + kPrintedFrames : count;
    for (int i = first; i < end; ++i) {
        SCallStackEntry& frame = entries[i];
        const uint32_t at = frames::LookUpAddress(frame.nAddress, frames::WalkedFrameKind(static_cast<uint32_t>(i)));
        symbols::LookUpSymbol(session, at, nullptr, &frame.sFile, &frame.nLine, &frame.sFunction,
                              kReportNames);
        frames::WriteFrameLine(lineBuffer, kLineBytes, kFrameIndent,
                               frames::FrameText{frame.sFile.szText, frame.nLine, frame.sFunction.szText});
        Emit(lineBuffer);
    }
}

// Under the symbol handler's lock, on the kept session: the walk from the
// exception's context, every frame shown; the first is the faulting
// instruction itself, looked up there (frame_forms.h), so that it names the
// line of the bad access.
void WriteFaultStack(const _EXCEPTION_POINTERS& pointers, void* session) {
    SCallStackEntry* entries = reinterpret_cast<SCallStackEntry*>(frameStorage);
    const int count = symbols::WalkCallStack(session, pointers, kCapturedFrames,
                                             [entries](int index, uint32_t programCounter) {
                                                 new (&entries[index]) SCallStackEntry;
                                                 entries[index].nAddress = programCounter;
                                             });
    const int end = count < kPrintedFrames ? count : kPrintedFrames;
    for (int i = 0; i < end; ++i) {
        SCallStackEntry& frame = entries[i];
        const uint32_t at = frames::LookUpAddress(frame.nAddress, frames::WalkedFrameKind(static_cast<uint32_t>(i)));
        symbols::LookUpSymbol(session, at, nullptr, &frame.sFile, &frame.nLine, &frame.sFunction, kReportNames);
        frames::WriteFrameLine(lineBuffer, kLineBytes, kFrameIndent,
                               frames::FrameText{frame.sFile.szText, frame.nLine, frame.sFunction.szText});
        Emit(lineBuffer);
    }
    if (count == 0) Emit("    (no call stack: the walk from the fault's context found no frame)\n");
}

// ---- The block's story ---------------------------------------------------
alignas(CSymString) unsigned char storyFile[sizeof(CSymString)];
alignas(CSymString) unsigned char storyFunction[sizeof(CSymString)];

// A recorded stack's frames, return addresses resolved at the call
// instruction; `unresolved` says why they cannot be looked up now.
void WriteRecordedStack(const InternedStack& stack, void* session, const char* unresolved) {
    if (unresolved != nullptr) {
        char line[kMessageBytes];  // maybe without the lock: not the shared buffer
        Format(line, kMessageBytes, kStoryNoStackLine, unresolved);
        Emit(line);
        return;
    }
    if (stack.nFrames == 0) Emit("        (no call stack: the caller's frame record could not be read)\n");
    for (uint32_t i = 0; i < stack.nFrames; ++i) {
        CSymString* file = new (storyFile) CSymString;
        CSymString* function = new (storyFunction) CSymString;
        int line = 0;
        const uint32_t at = frames::LookUpAddress(stack.Frames()[i], frames::kReturnFrame);
        if (session == nullptr || !symbols::LookUpSymbol(session, at, nullptr, file, &line, function, kReportNames)) {
            if (file->szText[0] == '\0') file->Set(frames::kUnresolved);
            if (function->szText[0] == '\0') function->Set(frames::kUnresolved);
        }
        frames::WriteFrameLine(lineBuffer, kLineBytes, kStoryFrameIndent,
                               frames::FrameText{file->szText, line, function->szText});
        Emit(lineBuffer);
    }
}

void WriteStory(const BlockStory& story, void* session, const char* unresolved) {
    if (story.nKind == kRecordsOff) return Emit("    (no allocation record: records are off, KORVANE_LEAKS=0)\n");
    if (story.nKind == kNoRecord) return Emit("    (no allocation record of this block)\n");
    char line[kMessageBytes];
    Format(line, kMessageBytes, "    allocated by thread %d as allocation number %u:\n",
           static_cast<int>(story.pAllocated->nThread), story.nNumber);
    Emit(line);
    WriteRecordedStack(*story.pAllocated, session, unresolved);
    if (story.nKind != kReleasedBlock) return;
    if (story.pReleased == nullptr) return Emit("    released by a call whose stack could not be kept\n");
    Format(line, kMessageBytes, "    released by thread %d:\n", static_cast<int>(story.pReleased->nThread));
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
    void* session = reportSession;
    WriteStory(story, session, session != nullptr ? nullptr : "no symbol-handler session");
    symbols::LeaveHandlerLock();
}

void Report(MisuseKind kind, const BlockStory* story, const char* format, va_list arguments) {
    __atomic_add_fetch(&misuseCounts[kind], 1u, __ATOMIC_RELAXED);
    char message[kMessageBytes];
    os::FormatBoundedCLocale(message, kMessageBytes, format, arguments);

    const char* reason = StackUnsafeReason();
    if (reason == nullptr && !symbols::EnterHandlerLock()) reason = kHandlerKept;
    if (reason != nullptr) {
        char line[kMessageBytes];
        Format(line, kMessageBytes, kNoStackLine, reason);
        Emit(message);
        Emit(line);
        if (story != nullptr) WriteStoryWithoutStack(*story, reason);
        return;
    }
    Emit(message);
    WriteStack();
    if (story != nullptr) WriteStory(*story, reportSession, nullptr);
    symbols::LeaveHandlerLock();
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

void ReportWritePastEnd(const void* block, uint32_t size, int sizeClass, uint32_t blockBytes, GuardDamage damage,
                        const BlockStory& story) {
    char where[64];
    if (sizeClass < 0) Format(where, sizeof where, "heap block, %u bytes", blockBytes);
    else Format(where, sizeof where, "class %d, %u bytes", sizeClass, blockBytes);
    ReportBlockMisuse(kWritePastEnd, story,
                      "korvane: write past the end of the %u-byte block at 0x%08X (%s): %u bytes changed, the first "
                      "at offset %u\n",
                      size, static_cast<unsigned>(reinterpret_cast<uintptr_t>(block)), where, damage.nChanged,
                      size + damage.nFirst);
}

void ReportFault(const char* message, const _EXCEPTION_POINTERS& pointers, const BlockStory& story) {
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
    WriteFaultStack(pointers, reportSession);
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
    Emit(message);
    WriteStack();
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
    Format(line, kMessageBytes, kCountsLine, static_cast<int>(misuseCounts[kDoubleDelete]),
           static_cast<int>(misuseCounts[kInvalidDelete]), static_cast<int>(misuseCounts[kWriteAfterDelete]),
           static_cast<int>(misuseCounts[kCorruptedLink]), static_cast<int>(misuseCounts[kWritePastEnd]));
    Emit(line);
}

}  // namespace korvane::pool::checked
