// misuse_report.h - how the checked build tells the user about a misuse.
//
// Each misuse is one debugger-output message that starts with "korvane: "
// (the forms: a pool block's misuses in block_checks.cpp, a heap block's in
// heap_checks.cpp, a write past the end below), followed by one line per
// frame of the offending call's stack, innermost first, from the first
// frame outside this module:
//     "    FILE(LINE): FUNCTION\n"
// resolved like the allocation report, at the call instruction (the
// address rule: symbols/frame_forms.h). The stack is the chain of frame records, as the records
// walk it; where that gives no frame outside this module, the platform's
// walk from the current point (CollectCallStack's). Frames are resolved on
// a symbol-handler session that the reports open once and keep, each
// address once, under the symbol handler's lock.
// When that is not safe - the thread already holds the lock
// (a misuse found inside a symbol call or inside a report), it holds the
// loader lock, or the module is unloading - the message is followed by
//     "    (no call stack: REASON)\n"
// instead. A misuse of a block then tells the block's story, where the
// records know it:
//     "    allocated by thread T as allocation number A:\n"
//     "        FILE(LINE): FUNCTION\n" ...
//     "    released by thread T:\n"        (while the block stays released)
//     "        FILE(LINE): FUNCTION\n" ...
// or one line saying why it cannot ("    (no allocation record: ...)").
// Every misuse is counted per kind; at unload, when any count is non-zero,
// one line gives them all.
//
// One full report per place (misuse_places.h): a misuse whose kind and
// offending stack match an earlier report's is counted, not written; at
// unload, after the counts line,
//     "korvane: N more reports of misuse at places already reported were left out\n"
// KORVANE_REPORT_ALL=1 writes every one. A report without a stack of the
// call is always written. A report that a rule of KORVANE_SUPPRESS matches
// (suppressions.h), by a frame of its offending stack, is neither written
// nor counted in the counts line. With KORVANE_BREAK_ON_MISUSE=1 and a
// debugger attached, the first misuse written is followed by
//     "korvane: stopping at the first misuse (KORVANE_BREAK_ON_MISUSE)\n"
// and a breakpoint on the same thread.
//
// The report allocates nothing (static and stack buffers only), takes no
// lock but the symbol handler's, and is never called with the deferred
// lock held.
#ifndef KORVANE_CHECKED_MISUSE_REPORT_H
#define KORVANE_CHECKED_MISUSE_REPORT_H

#include <stdint.h>

#include "module/compiler.h"
#include "checked/alloc_records.h"
#include "checked/block_fill.h"

struct _EXCEPTION_POINTERS;

namespace korvane::pool::checked {

enum MisuseKind : uint32_t {
    kDoubleDelete,
    kInvalidDelete,
    kWriteAfterDelete,
    kCorruptedLink,
    kWritePastEnd,
    kMismatchedRelease,
    kDoubleFree,
    kInvalidFree,
    kMisuseKinds,
};

// The kind as the counts line and the suppression rules name it.
const char* MisuseKindName(MisuseKind kind);
constexpr char kLeakKindName[] = "leak";

struct MisuseConfig {
    bool bReportAll;      // KORVANE_REPORT_ALL=1
    bool bBreakOnMisuse;  // KORVANE_BREAK_ON_MISUSE=1
};
extern MisuseConfig misuseConfig;  // set at load

// Counts the misuse, then writes the formatted message and the stack.
void ReportMisuse(MisuseKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same, followed by the block's story.
void ReportBlockMisuse(MisuseKind kind, const BlockStory& story, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// "byte" for one, "bytes" for any other count: "1 byte changed".
inline const char* BytesWord(uint32_t count) { return count == 1 ? "byte" : "bytes"; }

// A changed guard behind the `size`-byte request at `block`:
//   korvane: write past the end of the N-byte block at 0x%08X (class C, S bytes): K bytes changed,
//   the first at offset O
// ("1 byte changed" for one)
// with "(heap block, S bytes)" for a heap block (sizeClass -1; S counts its
// guard). Then the stack of the call that found it and the allocation's.
KORVANE_COLD void ReportWritePastEnd(const void* block, uint32_t size, int sizeClass,
                                     uint32_t blockBytes, GuardDamage damage,
                                     const BlockStory& story);

// An access violation in the library's memory (fault_handler.h): `message`,
// then the faulting thread's stack walked from the exception's context, its
// first frame resolved at the faulting instruction itself and the others at
// their call instructions, then the block's story. Inside the exception the
// symbol handler's lock is only tried, never waited for; where the stack
// cannot be had, one line says why. Not counted: the process is about to end.
// `leafCaller` (leaf_caller.h), when not 0 and not the walk's second frame,
// is shown as that frame: the caller of a faulting function without a frame.
void ReportFault(const char* message, const _EXCEPTION_POINTERS& pointers, const BlockStory& story,
                 uint32_t leafCaller);

// Writes `message`, then the current call stack as a misuse report does.
void ReportWithStack(const char* message);

// Opens the reports' symbol session now, if it is not open yet: made
// outside the module loader, before exit, so that the leak report at exit
// finds dbghelp bound and the modules' information at hand.
void PrepareReportSymbols();
// The session, or null when it was never opened; opens nothing.
void* KeptReportSession();

// At the module's process detach: no more stacks from here on (reports
// still tell the blocks' stories where the symbol handler's lock is had).
void BeginUnload();
// Then the counts line.
void ReportAtUnload();

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_MISUSE_REPORT_H
