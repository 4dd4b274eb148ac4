// The diff of two allocation snapshots, against figures worked out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture_fixtures.h"
#include "report/capture_diff.h"
#include "report/capture_parser.h"

namespace korvane::report {
namespace {

const char kHeaderLine[] = "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n";
const char kDiffHeader[] =
    "FileName\tFileLine\tBlocks before\tBlocks after\tBytes before\tBytes after\tChange\n";

// One table, its rows given as "file line blocks total" (no closing lines:
// the diff looks at rows only).
std::string Table(const std::vector<const char*>& rows) {
    std::string text = kHeaderLine;
    for (const char* row : rows) {
        char file[64];
        int line, blocks, total;
        std::sscanf(row, "%63s %d %d %d", file, &line, &blocks, &total);
        text += std::string(file) + "\t" + std::to_string(line) + "\t1\t" + std::to_string(blocks) +
                "\t" + std::to_string(total) + "\t0\n";
    }
    return text;
}

// Two tables of one capture, first against last.
struct DiffCase {
    const char* name;
    std::vector<const char*> before, after;  // rows as Table takes them
    const char* rows;                        // the diff after its header
};

void PrintTo(const DiffCase& c, std::ostream* out) { *out << c.name; }

class CaptureDiffOfOneCapture : public testing::TestWithParam<DiffCase> {};

TEST_P(CaptureDiffOfOneCapture, Rows) {
    const DiffCase& c = GetParam();
    Capture capture = ParseCapture(Table(c.before) + Table(c.after), "x");
    std::string diff = FormatDiff(DiffSnapshots(capture, *FirstAllocationSnapshot(capture), capture,
                                                *LastAllocationSnapshot(capture)));
    EXPECT_EQ(diff, std::string(kDiffHeader) + c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureDiffOfOneCapture,
    testing::Values(DiffCase{"GrowthFirstUnchangedLeftOutTotalOverAll",
                             {"a.cpp 1 2 100", "b.cpp 5 1 50", "c.cpp 9 3 30"},
                             {"a.cpp 1 2 100", "b.cpp 5 4 650", "c.cpp 9 1 10", "d.cpp 2 1 7"},
                             "b.cpp\t5\t1\t4\t50\t650\t600\n"
                             "d.cpp\t2\t0\t1\t0\t7\t7\n"
                             "c.cpp\t9\t3\t1\t30\t10\t-20\n"
                             "total\t\t6\t8\t180\t767\t587\n"},
                    // Two "?" 0 sites and two call sites on one line, in both snapshots.
                    DiffCase{"RowsSharingFileAndLineAreAdded",
                             {"? 0 1 10", "? 0 2 20", "x.cpp 3 1 5", "x.cpp 3 1 5"},
                             {"? 0 1 100", "x.cpp 3 1 5", "? 0 1 1", "x.cpp 3 2 5"},
                             "?\t0\t3\t2\t30\t101\t71\n"
                             "x.cpp\t3\t2\t3\t10\t10\t0\n"
                             "total\t\t5\t5\t40\t111\t71\n"},
                    DiffCase{"EqualChangesInFileThenLineOrder",
                             {},
                             {"b.cpp 2 1 8", "a.cpp 9 1 8", "a.cpp 10 1 8", "b.cpp 1 1 8"},
                             "a.cpp\t9\t0\t1\t0\t8\t8\n"
                             "a.cpp\t10\t0\t1\t0\t8\t8\n"
                             "b.cpp\t1\t0\t1\t0\t8\t8\n"
                             "b.cpp\t2\t0\t1\t0\t8\t8\n"
                             "total\t\t0\t4\t0\t32\t32\n"},
                    // Sums and changes beyond 32 bits: each row is the report's own
                    // signed figure, their sums are not cut.
                    DiffCase{"SixtyFourBitSums",
                             {"a.cpp 1 1 -2147483648"},
                             {"a.cpp 1 1 2147483647", "a.cpp 1 1 2147483647"},
                             "a.cpp\t1\t1\t2\t-2147483648\t4294967294\t6442450942\n"
                             "total\t\t1\t2\t-2147483648\t4294967294\t6442450942\n"},
                    DiffCase{"NoChangeGivesTheTotalAlone",
                             {"a.cpp 1 1 8"},
                             {"a.cpp 1 1 8"},
                             "total\t\t1\t1\t8\t8\t0\n"}),
    [](const testing::TestParamInfo<DiffCase>& info) { return info.param.name; });

// Two real captures of different runs: the huge-size run's last report,
// then the growth run's.
TEST(CaptureDiff, TwoCapturesLastReportOfEach) {
    Capture before = ParseCapture(test::ReadFixture("huge-sizes.txt"), "before");
    Capture after = ParseCapture(test::ReadFixture("growth-pid.txt"), "after");
    CaptureDiff diff = DiffSnapshots(before, *LastAllocationSnapshot(before), after,
                                     *LastAllocationSnapshot(after));
    const std::string file = "Z:\\work\\main\\tests\\tools\\report_sites.cpp";
    EXPECT_EQ(FormatDiff(diff), std::string(kDiffHeader) + file +
                                    "\t14\t2\t1\t-2147483632\t5000\t2147488632\n" + file +
                                    "\t10\t1\t1\t-1073741824\t100\t1073741924\n" +
                                    "total\t\t3\t2\t-3221225456\t5100\t3221230556\n");
}

TEST(CaptureDiff, FirstAndLastAllocationSnapshotsPassOverPoolSnapshots) {
    Capture demo = ParseCapture(test::ReadFixture("demo.txt"), "demo");
    EXPECT_EQ(FirstAllocationSnapshot(demo), &demo.snapshots[0]);
    EXPECT_EQ(LastAllocationSnapshot(demo), &demo.snapshots[3]);
    Capture pool = ParseCapture(test::ReadFixture("pool-worked.txt"), "pool");
    EXPECT_EQ(FirstAllocationSnapshot(pool), nullptr);
    EXPECT_EQ(LastAllocationSnapshot(pool), nullptr);
}

}  // namespace
}  // namespace korvane::report
