// DebugRegister, DebugFree and DumpMemoryStats through Korvane.dll, with the
// debugger output captured: the real entry point's walk, the table, and the
// pool report that always ends it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Korvane.h"
#include "support/debug_capture.h"
#include "support/dos_path.h"

using korvane::test::DebugCapture;
using korvane::test::DosPath;
using Lines = std::vector<std::string>;

namespace wrappers {
void RegisterThroughDll(unsigned int size, void* block);
}

namespace {

Lines Report() {
    DebugCapture capture;
    DumpMemoryStats();
    return capture.Messages();
}

size_t PoolReportStart(const Lines& lines) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "memory blocks utilisation stats:\n") return i;
    return lines.size();
}

int block;

}  // namespace

TEST(ReportThroughDll, WithoutARegistryOnlyThePoolReportIsPrinted) {
    Lines lines = Report();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(PoolReportStart(lines), 0u);
    EXPECT_EQ(lines.back().rfind("Total bytes in used pages = ", 0), 0u);
}

TEST(ReportThroughDll, RegisteredBlockIsBlamedOnItsCallerAndListedBeforeThePoolReport) {
    const int line = __LINE__ + 1;
    wrappers::RegisterThroughDll(5, &block);
    Lines lines = Report();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n");
    EXPECT_EQ(lines[1], DosPath(__FILE__) + "\t" + std::to_string(line) + "\t5\t1\t5\t0\n");
    EXPECT_EQ(lines[2], "allocated 5 bytes\n");
    EXPECT_EQ(lines[3], "pow2 allocator has used 8 bytes\n");
    EXPECT_EQ(lines[4], "smart ass allocator has used 8 bytes\n");
    EXPECT_EQ(PoolReportStart(lines), 5u);

    DebugFree(&block);  // the last record: the registry is torn down
    EXPECT_EQ(PoolReportStart(Report()), 0u);
}
