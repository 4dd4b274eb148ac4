// The checked build's misuse report in the situations where a stack must not
// be taken, and its counts line, on pools of the test's own (the checked
// code linked into this program).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "owned_pool.h"
#include "pool/allocator.h"
#include "checked/misuse_report.h"
#include "support/debug_capture.h"
#include "symbols/handler_lock.h"

using namespace korvane;
using korvane::test::DebugCapture;
using Lines = std::vector<std::string>;

namespace {

const char kInsideSymbolCall[] =
    "    (no call stack: found inside a symbol-handler call or a report on this thread)\n";

Lines MisuseMessages(const Lines& lines) {
    Lines found;
    for (const std::string& line : lines)
        if (line.rfind("korvane: ", 0) == 0) found.push_back(line);
    return found;
}

struct CheckedPool : test::OwnedPool {
    void* Take(uint32_t size) { return pool::PoolAllocate(state, &ownerFlag, size); }
    void OwnerRelease(void* block) { pool::PoolRelease(state, ownerFlag, block); }
    void OtherRelease(void* block) { pool::PoolRelease(state, otherFlag, block); }
};

}  // namespace

TEST(CheckedReport, MisuseInsideASymbolCallIsReportedWithoutAStack) {
    CheckedPool p;
    char* block = static_cast<char*>(p.Take(64));
    DebugCapture capture;
    symbols::EnterHandlerLock();
    p.OwnerRelease(block + 16);
    symbols::LeaveHandlerLock();
    const Lines lines = capture.Messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("korvane: invalid delete of ", 0), 0u);
    EXPECT_EQ(lines[1], kInsideSymbolCall);
    p.OwnerRelease(block);
}

// Another thread's report waits for the symbol call to end, then takes its
// stack: the two never overlap.
TEST(CheckedReport, AnotherThreadsReportWaitsForTheSymbolCall) {
    CheckedPool p;
    void* block = p.Take(64);
    p.OwnerRelease(block);
    DebugCapture capture;
    std::atomic<bool> releasing{false}, reported{false};
    symbols::EnterHandlerLock();
    std::thread other([&] {
        releasing = true;
        p.OtherRelease(block);  // already free
        reported = true;
    });
    while (!releasing) std::this_thread::yield();
    // From its release on, a report that does not wait writes at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!reported && MisuseMessages(capture.Messages()).empty() &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(reported) << "the report ran while the symbol handler was in use";
    EXPECT_TRUE(MisuseMessages(capture.Messages()).empty());
    symbols::LeaveHandlerLock();
    other.join();
    const Lines lines = capture.Messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("korvane: double delete of ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("    ", 0), 0u);
    EXPECT_NE(lines[1], kInsideSymbolCall);
}

TEST(CheckedReport, CountsLineAtUnloadNamesEveryKindAndLaterMisuseHasNoStack) {
    CheckedPool p;
    char* a = static_cast<char*>(p.Take(32));
    char* b = static_cast<char*>(p.Take(32));
    p.OwnerRelease(a);
    p.OwnerRelease(a);      // double delete
    p.OwnerRelease(b + 8);  // invalid delete
    p.OwnerRelease(b);
    b[31] = 1;  // write after delete, found by the next take
    p.Take(32);
    char* c = static_cast<char*>(p.Take(32));  // a, now at the head
    p.OwnerRelease(c);
    *reinterpret_cast<uint32_t*>(c) = 0x1234;  // corrupted link, found by the next take
    p.Take(32);

    DebugCapture capture;
    pool::checked::ReportAtUnload();
    p.OwnerRelease(b + 8);
    const Lines lines = capture.Messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "korvane: misuse counts: double delete 1, invalid delete 1, write after delete 1, "
              "corrupted link 1, "
              "write past the end 0\n");
    EXPECT_EQ(lines[1].rfind("korvane: invalid delete of ", 0), 0u);
    EXPECT_EQ(lines[2], "    (no call stack: the library is unloading)\n");
}

TEST(CheckedReport, NoCountsLineWithoutMisuse) {
    CheckedPool p;
    p.OwnerRelease(p.Take(100));
    DebugCapture capture;
    pool::checked::ReportAtUnload();
    EXPECT_TRUE(capture.Messages().empty());
}
