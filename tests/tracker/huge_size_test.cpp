// Sizes of 2^31 bytes and more registered and reported, on a tracker of the
// test's own. As signed 32-bit values they are negative: the report
// compares sizes signed (the largest block), sums them modulo 2^32 and
// prints every figure with %d.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/site_wrapper.h"
#include "report_check.h"
#include "support/debug_capture.h"
#include "tracker/allocation_report.h"
#include "tracker/registry.h"

using namespace korvane::tracker;

namespace {

char blocks[2];

// One client call site for both blocks.
__attribute__((noinline)) int RegisterHere(TrackerState& state, uint32_t size, void* block) {
    uint32_t site; wrappers::RegisterAndName(state, size, block, &site); return __LINE__;
}

struct HugeSizes : ::testing::Test {
    TrackerState state{};
    std::vector<std::string> lines;
    int line = 0;

    // Both blocks from one call site: 2^31 and 2^32 - 1 bytes.
    void SetUp() override {
        RegisterHere(state, 0x80000000u, &blocks[0]);
        line = RegisterHere(state, 0xFFFFFFFFu, &blocks[1]);
        korvane::test::DebugCapture capture;
        ReportAllocations(state, true);
        lines = capture.Messages();
    }
    void TearDown() override {
        for (char& block : blocks) ReleaseBlock(state, &block);
    }
};

}  // namespace

TEST_F(HugeSizes, TableLineAndTotalsCompareSignedAndWrap) {
    ASSERT_EQ(lines.size(), 5u);
    // Neither size is above the initial largest block of 0; the total wraps.
    EXPECT_EQ(lines[1], report_check::DosPath(__FILE__) + "\t" + std::to_string(line) + "\t0\t2\t2147483647\t0\n");
    EXPECT_EQ(lines[2], "allocated 2147483647 bytes\n");
    // 2^31 is charged 2^31; 2^32 - 1 needs 2^32, which 32 bits hold as 0
    // or, with the shift taken modulo 32, as 1.
    EXPECT_TRUE(lines[3] == "pow2 allocator has used -2147483648 bytes\n" ||
                lines[3] == "pow2 allocator has used -2147483647 bytes\n")
        << lines[3];
}

TEST_F(HugeSizes, SizeClassEstimateTakesThemAsNegativeSizes) {
    // Signed, both sizes are at most 4,096, and the first class size not
    // below them is the first one, 8.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "smart ass allocator has used 16 bytes\n");
}
