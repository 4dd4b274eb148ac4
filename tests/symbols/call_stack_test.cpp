// Call-stack capture through Korvane.dll: from the current point, from a
// vectored exception handler's context, and what a capture leaves behind.
#include <gtest/gtest.h>

#include <windows.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "Korvane.h"
#include "dbghelp_spy.h"
#include "support/process_handle.h"
#include "symbol_paths.h"

// Frames of the program, each kept as a frame of its own: no inlining, and
// an empty asm statement after each call so that no call becomes a jump.
namespace symbols_test {

__attribute__((noinline, noclone)) int CaptureHere(SCallStackEntry* entries, int count, int* line) {
    // The call and __LINE__ share a source line, so *line holds the line that the resolved frame
    // must report. Splitting the statement would break the comparisons.
    const int filled = CollectCallStack(entries, count); *line = __LINE__;
    __asm__ volatile("" ::: "memory");
    return filled;
}

// Recurses until depth is 0 and captures there, so a start depth of 12 puts 13 frames of this
// function on the stack.
__attribute__((noinline, noclone)) int CaptureDeep(int depth, SCallStackEntry* entries, int count) {
    const int filled = depth == 0 ? CollectCallStack(entries, count) : CaptureDeep(depth - 1, entries, count);
    __asm__ volatile("" ::: "memory");
    return filled;
}

// Reads address 0 with a two-byte instruction (8B 00), which the handler
// below steps over.
__attribute__((noinline, noclone)) int FaultingFunction(int* line) {
    // The asm takes 0 in eax and returns its result in the same register, so value is 0 once the
    // handler has skipped the load.
    int value;
    *line = __LINE__; __asm__ volatile("movl (%%eax), %%eax" : "=a"(value) : "a"(0) : "memory");
    return value;
}

// Gives the faulting function a known caller, whose call line the test compares with the second
// captured frame.
__attribute__((noinline, noclone)) int CallFaultingFunction(int* faultLine, int* callLine) {
    const int value = FaultingFunction(faultLine); *callLine = __LINE__;
    __asm__ volatile("" ::: "memory");
    return value;
}

}  // namespace symbols_test

namespace {

using korvane::test::DbgHelpSpy;
using korvane::test::DosPath;

// The library's sources are not remapped as the test's are, so this path is built from the real
// source directory instead of __FILE__.
const std::string kCaptureSource = DosPath(KORVANE_SOURCE_DIR "/src/symbols/call_stack.cpp");

// Line -1 tells an unwritten entry from a filled one, where a line that was not found is 0.
bool Untouched(const SCallStackEntry& entry) {
    return entry.nAddress == 0 && entry.nLine == -1 && entry.sFile.szText[0] == '\0' &&
           entry.sFunction.szText[0] == '\0';
}

// Returns the index of the first written entry at or after `from`, or -1 when all of them are
// untouched.
int FirstTouched(const std::vector<SCallStackEntry>& entries, int from) {
    for (int i = from; i < static_cast<int>(entries.size()); ++i)
        if (!Untouched(entries[i])) return i;
    return -1;
}

// Each test gets its own spy on the dbghelp calls of the Korvane module. The check sits in SetUp
// because a fatal assertion cannot be used in a constructor.
class CallStack : public testing::Test {
protected:
    CallStack() : spy_(korvane::test::KorvaneModule()) {}
    void SetUp() override { ASSERT_TRUE(spy_.Installed()); }

    DbgHelpSpy spy_;
};

TEST_F(CallStack, CurrentPointStartsInCollectCallStackThenItsCaller) {
    std::vector<SCallStackEntry> entries(8);
    int line = 0;
    const int filled = symbols_test::CaptureHere(entries.data(), 8, &line);
    // Fatal, because the entries read below must have been filled.
    ASSERT_GE(filled, 3);

    EXPECT_STREQ(entries[0].sFunction.szText, "CollectCallStack");
    EXPECT_EQ(entries[0].sFile.szText, kCaptureSource);
    EXPECT_GT(entries[0].nLine, 0);
    CSymString module;
    // The captured address is looked up again for its module, which an entry does not hold; null
    // skips the other results.
    GetSymEngine().GetSymbol(entries[0].nAddress, &module, nullptr, nullptr, nullptr);
    EXPECT_EQ(module.szText, korvane::test::ModulePath(korvane::test::KorvaneModule()));

    EXPECT_STREQ(entries[1].sFunction.szText, "symbols_test::CaptureHere");
    EXPECT_EQ(entries[1].sFile.szText, DosPath(__FILE__));
    EXPECT_EQ(entries[1].nLine, line);
}

TEST_F(CallStack, DeeperStackFillsExactlyCountEntries) {
    constexpr int kCount = 5;
    // The three spare entries would show a write past the count.
    std::vector<SCallStackEntry> entries(kCount + 3);
    spy_.Reset();
    // The stack holds CollectCallStack and 13 CaptureDeep frames, so a count of 5 is reached long
    // before the stack ends, and entries 1 to 4 must all be CaptureDeep.
    EXPECT_EQ(symbols_test::CaptureDeep(12, entries.data(), kCount), kCount);

    EXPECT_STREQ(entries[0].sFunction.szText, "CollectCallStack");
    for (int i = 1; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(entries[i].sFunction.szText, "symbols_test::CaptureDeep");
        EXPECT_EQ(entries[i].sFile.szText, DosPath(__FILE__));
    }
    EXPECT_EQ(FirstTouched(entries, kCount), -1);
    EXPECT_EQ(spy_.Calls().stackWalk, kCount) << "no walker call once the entries are full";
}

TEST_F(CallStack, ShallowStackEndsBeforeCountAndLeavesTheRestAlone) {
    constexpr int kCount = 200;
    std::vector<SCallStackEntry> entries(kCount);
    int line = 0;
    spy_.Reset();
    const int filled = symbols_test::CaptureHere(entries.data(), kCount, &line);

    ASSERT_GE(filled, 3);
    // Should the stack ever reach 200 frames, the test would no longer see the walker's own end,
    // so it stops here.
    ASSERT_LT(filled, kCount);
    for (int i = 0; i < filled; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(entries[i].nAddress, 0u);
        EXPECT_GE(entries[i].nLine, 0);
        EXPECT_NE(entries[i].sFunction.szText[0], '\0');
    }
    EXPECT_EQ(FirstTouched(entries, filled), -1);
    // Each filled entry takes one walker call, and one more call reports the end without filling
    // anything.
    EXPECT_EQ(spy_.Calls().stackWalk, filled + 1) << "the walker's end ends the capture";
}

// The label becomes the test name's suffix, where a minus sign as in -1 is not allowed.
struct Count {
    const char* label;
    int count;
};

// googletest finds this overload by argument-dependent lookup and prints the number instead of the
// struct's raw bytes.
void PrintTo(const Count& count, std::ostream* out) { *out << count.count; }

class CallStackCount : public CallStack, public testing::WithParamInterface<Count> {};

TEST_P(CallStackCount, NonPositiveCountWalksNothingButOpensAndClosesItsSession) {
    std::vector<SCallStackEntry> entries(2);
    int line = 0;
    spy_.Reset();
    EXPECT_EQ(symbols_test::CaptureHere(entries.data(), GetParam().count, &line), 0);

    EXPECT_EQ(FirstTouched(entries, 0), -1);
    EXPECT_EQ(spy_.Calls().stackWalk, 0);
    // These two are fatal because the first recorded handle of each kind is read next.
    ASSERT_EQ(spy_.Calls().initialize, 1);
    ASSERT_EQ(spy_.Calls().cleanup, 1);
    const HANDLE session = spy_.Calls().initialized[0];
    EXPECT_EQ(spy_.Calls().cleanedUp[0], session);
    EXPECT_NE(session, GetCurrentProcess()) << "the capture has a process handle of its own";
    EXPECT_NE(session, nullptr);
    // The handle value is checked after the capture has returned, when it must no longer open this
    // process.
    EXPECT_FALSE(korvane::test::OpensThisProcess(session)) << "and closes it";
}

INSTANTIATE_TEST_SUITE_P(Counts, CallStackCount,
                         testing::Values(Count{"Zero", 0}, Count{"MinusOne", -1}, Count{"Lowest", INT_MIN}),
                         [](const testing::TestParamInfo<Count>& info) { return info.param.label; });

TEST_F(CallStack, CaptureLeavesTheProcessWideEngineResolving) {
    CSymEngine& engine = GetSymEngine();
    std::vector<SCallStackEntry> entries(4);
    int line = 0;
    ASSERT_GT(symbols_test::CaptureHere(entries.data(), 4, &line), 1);
    // The first capture has already run, so the records read below belong to the second one alone.
    spy_.Reset();
    ASSERT_GT(symbols_test::CaptureHere(entries.data(), 4, &line), 1);

    EXPECT_NE(spy_.Calls().initialized[0], GetCurrentProcess());
    EXPECT_NE(spy_.Calls().cleanedUp[0], GetCurrentProcess());
    CSymString file, function;
    int resolvedLine = 0;
    // The engine looks up an address from the capture after the capture's session was cleaned up,
    // which shows that its own session survived.
    EXPECT_TRUE(engine.GetSymbol(entries[1].nAddress, nullptr, &file, &resolvedLine, &function));
    EXPECT_STREQ(function.szText, "symbols_test::CaptureHere");
    EXPECT_EQ(file.szText, DosPath(__FILE__));
    EXPECT_EQ(resolvedLine, line);
}

// Under Wine a walk without a process handle stops at once; the spy walks
// such a call with the process's handle, so that there are frames. Without
// the capture's own session dbghelp is asked nothing, and the frames are
// named by Korvane's DWARF reader alone: the capture's own frame first.
TEST_F(CallStack, CaptureWithoutASessionStillWalksAndResolvesThroughTheDwarfReader) {
    std::vector<SCallStackEntry> entries(8);
    int line = 0;
    spy_.Reset();
    spy_.RefuseInitialize(true);
    spy_.WalkWithoutSession(true);
    const int filled = symbols_test::CaptureHere(entries.data(), 8, &line);
    // Both switches go back before the first assertion, so a fatal failure cannot leave them set.
    spy_.WalkWithoutSession(false);
    spy_.RefuseInitialize(false);

    EXPECT_GE(spy_.Calls().stackWalk, 1);
    // Null shows that the capture itself passed no process handle; the spy supplied the one used
    // for walking.
    EXPECT_EQ(spy_.Calls().walkedProcess, nullptr);
    ASSERT_GE(filled, 3) << "the walk gave frames";
    EXPECT_EQ(spy_.Calls().fromAddr + spy_.Calls().lineFromAddr, 0) << "no dbghelp lookup without a session";
    EXPECT_STREQ(entries[0].sFunction.szText, "CollectCallStack");
    EXPECT_EQ(entries[0].sFile.szText, kCaptureSource);
    EXPECT_GT(entries[0].nLine, 0);
    EXPECT_STREQ(entries[1].sFunction.szText, "symbols_test::CaptureHere");
    EXPECT_EQ(entries[1].sFile.szText, DosPath(__FILE__));
    for (int i = 0; i < filled; ++i) EXPECT_NE(entries[i].nAddress, 0u) << i;
    EXPECT_EQ(FirstTouched(entries, filled), -1);
    // The refused session must not be cleaned up, yet the handle made for it must still be closed.
    EXPECT_EQ(spy_.Calls().cleanup, 0);
    ASSERT_EQ(spy_.Calls().initialize, 1);
    EXPECT_FALSE(korvane::test::OpensThisProcess(spy_.Calls().initialized[0])) << "the capture's own handle is closed";
}

// ---- From an exception's context -------------------------------------------

constexpr int kFaultEntries = 6;

// The handler only stores its findings here, and the test checks them after the handler is
// removed. A `filled` of -1 means that no capture ran.
struct FaultCapture {
    bool armed = false;
    int filled = -1;
    SCallStackEntry entries[kFaultEntries];
    DWORD faultAddress = 0;
    const void* contextRecord = nullptr;
    bool contextUnchanged = false;
    bool recordUnchanged = false;
};
// A vectored handler gets no user argument, so it reaches the test's record through this pointer.
// It must be set before the fault and is null outside the test.
FaultCapture* fault = nullptr;

LONG WINAPI CaptureAtFault(EXCEPTION_POINTERS* pointers) {
    if (!fault || !fault->armed || pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    // Disarmed before the capture, so an access violation inside CollectCallStack is passed on
    // instead of starting a second capture.
    fault->armed = false;
    // Copies taken before the capture, for the byte comparison after it.
    CONTEXT context = *pointers->ContextRecord;
    EXCEPTION_RECORD record = *pointers->ExceptionRecord;

    fault->filled = CollectCallStack(pointers, fault->entries, kFaultEntries);

    fault->contextUnchanged = memcmp(&context, pointers->ContextRecord, sizeof context) == 0;
    fault->recordUnchanged = memcmp(&record, pointers->ExceptionRecord, sizeof record) == 0;
    // Read while Eip still points at the faulting load; the step over it comes last, or the
    // comparison and this address would be wrong.
    fault->faultAddress = pointers->ContextRecord->Eip;
    fault->contextRecord = pointers->ContextRecord;
    pointers->ContextRecord->Eip += 2;  // past the faulting load
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST_F(CallStack, ExceptionContextStartsAtTheFaultingInstruction) {
    FaultCapture capture;
    capture.armed = true;
    fault = &capture;
    void* handler = AddVectoredExceptionHandler(1, &CaptureAtFault);
    ASSERT_NE(handler, nullptr);
    int faultLine = 0, callLine = 0;
    spy_.Reset();
    // Returns normally, because the handler resumes execution behind the load.
    symbols_test::CallFaultingFunction(&faultLine, &callLine);
    RemoveVectoredExceptionHandler(handler);
    fault = nullptr;

    ASSERT_FALSE(capture.armed) << "the fault did not reach the handler";
    ASSERT_GE(capture.filled, 3);
    // The first frame is the faulting instruction itself, not a return address, and
    // CollectCallStack does not appear in front of it.
    EXPECT_EQ(capture.entries[0].nAddress, capture.faultAddress);
    EXPECT_STREQ(capture.entries[0].sFunction.szText, "symbols_test::FaultingFunction");
    EXPECT_EQ(capture.entries[0].sFile.szText, DosPath(__FILE__));
    EXPECT_EQ(capture.entries[0].nLine, faultLine);
    EXPECT_STREQ(capture.entries[1].sFunction.szText, "symbols_test::CallFaultingFunction");
    // This frame holds a return address, and the statement after the call is on the same line, so
    // the call's line is expected.
    EXPECT_EQ(capture.entries[1].nLine, callLine);

    EXPECT_TRUE(capture.contextUnchanged) << "the capture changed the exception's context record";
    EXPECT_TRUE(capture.recordUnchanged);
    // A stack walker may modify the context it is given, so the capture has to hand it another one
    // than the record used to resume the thread.
    EXPECT_NE(spy_.Calls().walkedContext, capture.contextRecord) << "the walker got the exception's own record";
}

// ---- SymAccessTest ----------------------------------------------------------

TEST_F(CallStack, SymAccessTestRunsTheEngineAndACaptureAndKeepsTheEngineOpen) {
    // Fetched before the reset, so that a session the engine may open on first use stays out of
    // the counts.
    GetSymEngine();
    spy_.Reset();
    SymAccessTest();

    EXPECT_EQ(spy_.Calls().initialize, 1) << "only the capture opens a session";
    EXPECT_NE(spy_.Calls().initialized[0], GetCurrentProcess());
    EXPECT_EQ(spy_.Calls().cleanup, 1);
    EXPECT_GE(spy_.Calls().stackWalk, 2);
    EXPECT_GE(spy_.Calls().fromAddr, 2) << "its own lookup and the capture's";
    CSymString function;
    // Looks up a function's own address after the capture's cleanup, to show that the engine still
    // resolves.
    GetSymEngine().GetSymbol(reinterpret_cast<unsigned long>(&symbols_test::CaptureHere), nullptr, nullptr,
                             nullptr, &function);
    EXPECT_STREQ(function.szText, "symbols_test::CaptureHere");
}

}  // namespace
