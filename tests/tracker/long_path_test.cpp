// A call site whose source path is about 1,000 characters long, and one
// whose path is longer than a CSymString holds, in the allocation report of
// a tracker of the test's own. Their table lines do not fit the report's
// 1,024-byte line buffer: each must come out as exactly the first 1,023
// characters of the full line, and the lines after it must be intact (a
// write past the buffer, which lives on the report's stack, would show
// there or end the process).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/long_path_sites.h"
#include "fixtures/site_wrapper.h"
#include "report_check.h"
#include "support/debug_capture.h"
#include "tracker/allocation_report.h"
#include "tracker/registry.h"
#include "tracker_view.h"

using namespace korvane::tracker;

namespace {

using report_check::DosPath;

std::string Row(const std::string& file, int line, int size, int before) {
    return report_check::Row(file, line, size, 1, size, before);
}

__attribute__((noinline)) long_path::Site RegisterFromHere(TrackerState& state, uint32_t size, void* block) {
    long_path::Site site; wrappers::RegisterAndName(state, size, block, &site.address); site.line = __LINE__;
    return site;
}

constexpr size_t kLineRoom = 1023;  // characters of the report's line buffer
char blocks[3];

}  // namespace

TEST(LongCallSitePath, TableLineIsCutAtTheLineBufferAndTheLinesAfterItAreIntact) {
    const std::string longPath = DosPath(KV_LONG_PATH), longerPath = DosPath(KV_LONGER_PATH);
    ASSERT_GT(longPath.size(), 1000u);
    ASSERT_LT(longPath.size(), kLineRoom);
    ASSERT_GT(longerPath.size(), kLineRoom);

    TrackerState state{};
    // Sizes with many digits, so that the long path's line overruns the
    // buffer in its figures.
    const long_path::Site longSite = long_path::RegisterFromLongPath(state, 123456789, &blocks[0]);
    const long_path::Site longerSite = long_path::RegisterFromLongerPath(state, 23456789, &blocks[1]);
    const long_path::Site here = RegisterFromHere(state, 5, &blocks[2]);

    CSymString file;
    int line = 0;
    GetSymEngine().GetSymbol(longSite.address - 1, nullptr, &file, &line, nullptr);
    ASSERT_EQ(std::string(file.szText), longPath) << "the symbol handler's name for the long path";
    GetSymEngine().GetSymbol(longerSite.address - 1, nullptr, &file, &line, nullptr);
    ASSERT_EQ(std::string(file.szText), longerPath.substr(0, kLineRoom)) << "a CSymString keeps 1,023 characters";
    const tracker_view::Registry expected = {{tracker_view::Addr(&blocks[0]), {longSite.address, 123456789}},
                                             {tracker_view::Addr(&blocks[1]), {longerSite.address, 23456789}},
                                             {tracker_view::Addr(&blocks[2]), {here.address, 5}}};
    ASSERT_EQ(tracker_view::Snapshot(state), expected) << "each block blamed on its own call site";

    korvane::test::DebugCapture capture;
    ReportAllocations(state, true);
    const std::vector<std::string> lines = capture.Messages();
    const std::string longLine = Row(longPath, longSite.line, 123456789, 0);
    const std::string longerLine = Row(longerPath.substr(0, kLineRoom), longerSite.line, 23456789, 123456789);
    ASSERT_GT(longLine.size(), kLineRoom + 1);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n",
                         longLine.substr(0, kLineRoom),
                         longerLine.substr(0, kLineRoom),
                         Row(DosPath(__FILE__), here.line, 5, 146913578),
                         "allocated 146913583 bytes\n",
                         // 2^27 + 2^25 + 8, and each size plus 16 but 5 charged 8.
                         "pow2 allocator has used 167772168 bytes\n",
                         "smart ass allocator has used 146913618 bytes\n",
                     }));

    for (char& block : blocks) ReleaseBlock(state, &block);
    EXPECT_EQ(state.pRegistry, nullptr);
}
