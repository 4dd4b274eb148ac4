// The leak report where the DLL cannot show it: records whose memory is
// refused (the platform's commit fault switch, which only code linked with
// the library reaches), the report's own memory for its groups refused, and
// a report at unload while another thread holds the symbol handler. The checked code is linked into this program, whose
// own operators are the C++ library's: the records below are the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "module/module_life.h"
#include "module/platform.h"
#include "pool/allocator.h"
#include "checked/alloc_records.h"
#include "checked/leak_report.h"
#include "checked/misuse_report.h"
#include "checked/suppressions.h"
#include "pool/process_pool.h"
#include "support/debug_capture.h"
#include "symbols/handler_lock.h"

using namespace korvane;
using korvane::test::DebugCapture;
using Lines = std::vector<std::string>;

namespace {

int ownerFlag;

void* Take(uint32_t size) { return pool::PoolAllocate(pool::processPool, &ownerFlag, size); }

uintptr_t lastCaller;  // the return address of Record's last call

// As the operators do after handing `block` out; the stack starts at the
// caller's line.
__attribute__((noinline)) void Record(void* block, uint32_t size) {
    lastCaller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    pool::checked::RecordBlock(block, size, __builtin_frame_address(0));
}

// The line of the last Record call's frame without a source line: this
// program's module and the call's offset in it (no export lies below it).
std::string CallerModuleLine() {
    const uintptr_t base = reinterpret_cast<uintptr_t>(os::ModuleOfAddress(lastCaller));
    char line[64];
    snprintf(line, sizeof line, "    checked_unit_tests.exe+0x%X: ?\n", static_cast<unsigned>(lastCaller - 1 - base));
    return line;
}

void StartRecording() {
    pool::checked::ResetRecordsForTest();
    pool::checked::recordsConfig.bOn = true;
}

Lines Report() {
    DebugCapture capture;
    pool::checked::WriteLeakReport();
    return capture.Messages();
}

bool Has(const Lines& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

std::string FirstFrame(const Lines& lines) {
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].rfind("korvane: leak 1 of ", 0) == 0) return lines[i + 1];
    return "";
}

std::string FirstHeader(const Lines& lines) {
    for (const std::string& l : lines)
        if (l.rfind("korvane: leak 1 of ", 0) == 0) return l;
    return "";
}

std::string Joined(const Lines& lines) {
    std::string text;
    for (const std::string& l : lines) text += l;
    return text;
}

}  // namespace

// Each kind of side memory refused once: the interned stack, a slab's
// record slots, the heap records' table. The blocks stay the caller's (the
// operators hand them out whatever the record does); the report counts them
// and lists the one block recorded.
TEST(LeakRecords, RefusedRecordMemoryIsCountedAndTheRestIsListed) {
    StartRecording();
    void* first = Take(24);
    void* second = Take(24);
    void* small = Take(8);   // a slab of its own: its record slots are made at its first record
    std::vector<char> heapBlock(40000);  // outside the pool: a heap record
    ASSERT_TRUE(first && second && small);

    os::FailCommitAfter(1);
    Record(first, 24);  // the first stack: the side memory's first commit
    Record(second, 24);
    os::FailCommitAfter(1);
    Record(small, 8);  // 96 KiB of record slots: more than is committed
    os::FailCommitAfter(1);
    Record(heapBlock.data(), 40000);  // the heap table's first commit
    os::FailCommitAfter(0);

    const Lines lines = Report();
    EXPECT_TRUE(Has(lines, "korvane: unrecorded blocks: 3 (memory for their records was refused)\n")) << Joined(lines);
    EXPECT_TRUE(Has(lines, "korvane: leaks: 1 blocks, 24 bytes, 1 call stacks\n")) << Joined(lines);
    pool::checked::ForgetBlock(first);  // no record: nothing to remove
    pool::checked::ForgetBlock(small);
    pool::PoolRelease(pool::processPool, ownerFlag, first);
    pool::PoolRelease(pool::processPool, ownerFlag, small);
}

// Two blocks recorded at one line through two call instructions print the
// same stack: one group of both. When the report's own memory is refused,
// each stack is listed on its own, and the figures still add up.
TEST(LeakReport, StacksThatPrintTheSameAreOneGroup) {
    pool::checked::PrepareReportSymbols();
    ASSERT_NE(pool::checked::KeptReportSession(), nullptr);
    StartRecording();
    void* first = Take(8);
    void* second = Take(8);
    ASSERT_TRUE(first && second);
    const int line = __LINE__; Record(first, 8); Record(second, 8);  // two return addresses, one line

    os::FailCommitAfter(1);  // the report's first commit: its frame cache
    const Lines refused = Report();
    os::FailCommitAfter(0);
    EXPECT_TRUE(Has(refused, "korvane: leaks: 2 blocks, 16 bytes, 2 call stacks\n")) << Joined(refused);

    pool::checked::recordsConfig.bOn = true;  // the same records, reported again
    const Lines lines = Report();
    EXPECT_TRUE(Has(lines, "korvane: leaks: 2 blocks, 16 bytes, 1 call stacks\n")) << Joined(lines);
    EXPECT_EQ(FirstHeader(lines).rfind("korvane: leak 1 of 1: 2 blocks, 16 bytes, allocation numbers 1 to 2, thread ", 0), 0u)
        << Joined(lines);
    EXPECT_NE(FirstFrame(lines).find("leak_report_test.cpp(" + std::to_string(line) + "): "), std::string::npos)
        << Joined(lines);
    for (void* block : {first, second}) {
        pool::checked::ForgetBlock(block);
        pool::PoolRelease(pool::processPool, ownerFlag, block);
    }
}

namespace {

// Holds the symbol handler's lock on another thread until the report is
// done, as a thread inside a symbol call that waits for the loader lock
// would; gives up after a bound, so that a report that waits for it ends the
// test instead of hanging it.
class OtherThreadInSymbolCall {
public:
    OtherThreadInSymbolCall() : thread_([this] { Hold(); }) {
        while (!held_) std::this_thread::yield();
    }
    ~OtherThreadInSymbolCall() { GaveUp(); }
    bool GaveUp() {
        reportDone_ = true;
        if (thread_.joinable()) thread_.join();
        return gaveUp_;
    }

private:
    void Hold() {
        symbols::EnterHandlerLock();
        held_ = true;
        const auto start = std::chrono::steady_clock::now();
        while (!reportDone_ && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gaveUp_ = !reportDone_;
        symbols::LeaveHandlerLock();
    }

    std::atomic<bool> held_{false}, reportDone_{false};
    bool gaveUp_ = false;
    std::thread thread_;
};

struct UnloadCase {
    const char* name;
    bool processEnding;
    bool otherThreadInSymbolCall;
};

}  // namespace

// The report takes the symbol handler's lock only when it gets it at once
// (at exit) or soon (at a FreeLibrary); otherwise its frames stay
// unresolved, and it says why.
TEST(LeakReport, NeverWaitsForAnotherThreadsSymbolCall) {
    pool::checked::PrepareReportSymbols();  // the session that the first record opens in the DLL
    ASSERT_NE(pool::checked::KeptReportSession(), nullptr);
    const UnloadCase cases[] = {
        {"FreeLibrary, the lock free", false, false},
        {"FreeLibrary, another thread in a symbol call", false, true},
        {"process exit, a thread ended in a symbol call", true, true},
    };
    const std::string notResolved = "korvane: frames not resolved: another thread held the symbol handler\n";
    for (const UnloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartRecording();
        module::NoteDetach(c.processEnding);
        void* block = Take(40);
        Record(block, 40);
        Lines lines;
        if (c.otherThreadInSymbolCall) {
            OtherThreadInSymbolCall other;
            lines = Report();
            EXPECT_FALSE(other.GaveUp()) << "the report waited for the other thread's symbol call";
            EXPECT_TRUE(Has(lines, notResolved)) << Joined(lines);
            EXPECT_EQ(FirstFrame(lines), CallerModuleLine()) << "the module found without the symbol handler";
        } else {
            lines = Report();
            EXPECT_FALSE(Has(lines, notResolved)) << Joined(lines);
            EXPECT_NE(FirstFrame(lines).find("leak_report_test.cpp("), std::string::npos) << Joined(lines);
        }
        EXPECT_TRUE(Has(lines, "korvane: leaks: 1 blocks, 40 bytes, 1 call stacks\n")) << Joined(lines);
        module::NoteDetach(false);
        pool::checked::ForgetBlock(block);
        pool::PoolRelease(pool::processPool, ownerFlag, block);
    }
}

// While another thread holds the symbol handler, the report's frames have
// no module from it: a rule on the module still matches them, by the
// module the loader's list names.
TEST(LeakReport, ARuleOnTheModuleMatchesAFrameTheSymbolHandlerDidNotName) {
    const std::string rules = "leak-module-rule-" + std::to_string(os::CurrentThreadId()) + ".txt";
    FILE* file = std::fopen(rules.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("leak: CHECKED_unit_tests.exe\n", file);
    std::fclose(file);
    pool::checked::LoadSuppressions(rules.c_str(), false);
    std::remove(rules.c_str());
    ASSERT_TRUE(pool::checked::SuppressionsLoaded());
    pool::checked::PrepareReportSymbols();
    StartRecording();
    void* block = Take(40);
    Record(block, 40);
    Lines lines;
    {
        OtherThreadInSymbolCall other;
        lines = Report();
        EXPECT_FALSE(other.GaveUp());
    }
    EXPECT_TRUE(Has(lines, "korvane: frames not resolved: another thread held the symbol handler\n")) << Joined(lines);
    EXPECT_TRUE(Has(lines, "korvane: no leaks\n")) << Joined(lines);
    pool::checked::ForgetBlock(block);
    pool::PoolRelease(pool::processPool, ownerFlag, block);
}

// A release at exit that met the deferred list's lock held by a thread that
// ExitProcess ended is skipped, and the report says so in its first line;
// the released block is not listed as a leak.
TEST(LeakReport, FirstLineCountsTheStepsSkippedAtExit) {
    StartRecording();
    void* kept = Take(40);
    Record(kept, 40);
    void* released = Take(24);
    Record(released, 24);
    pool::checked::ReleasePoolRecord(released, __builtin_frame_address(0));
    pool::processPool.nDeferredLock = 1;  // its holder was ended
    module::NoteDetach(true);
    int otherThreadsFlag = 0;
    pool::PoolRelease(pool::processPool, otherThreadsFlag, released);
    const Lines lines = Report();
    module::NoteDetach(false);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "korvane: skipped at exit: 1 steps whose lock a thread that ended with the process still held (drains, "
              "releases and records done without)\n");
    EXPECT_TRUE(Has(lines, "korvane: leaks: 1 blocks, 40 bytes, 1 call stacks\n")) << Joined(lines);
}

// A slot that a thread ended half-way through its record left with a number
// and no stack (as the slot's fields were once written in any order) is
// not listed, and the report goes on.
TEST(LeakReport, HalfWrittenSlotIsSkipped) {
    StartRecording();
    void* recorded = Take(40);
    Record(recorded, 40);
    void* halfWritten = Take(40);  // the same slab: its slots exist
    uint32_t* slot = pool::checked::PoolSlotForTest(halfWritten);
    ASSERT_NE(slot, nullptr);
    slot[0] = 7;   // the number
    slot[1] = 40;  // the size
    slot[2] = 0;   // the stack, never written
    const Lines lines = Report();
    EXPECT_TRUE(Has(lines, "korvane: leaks: 1 blocks, 40 bytes, 1 call stacks\n")) << Joined(lines);
}
