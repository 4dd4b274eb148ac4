// The allocation report on a tracker of the test's own: charges, the sort's
// order, and whole captured lines of the table.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "report_check.h"
#include "support/debug_capture.h"
#include "tracker/allocation_report.h"
#include "tracker/registry.h"
#include "tracker/user_frame.h"

using namespace korvane::tracker;
using korvane::test::DebugCapture;
using Lines = std::vector<std::string>;

namespace {

// Both globals hold only the latest RecordSite call, so a test that records two sites copies the
// values out before the second call overwrites them.
uint32_t recordedSite;
int recordedLine;

// Records its own return address (the point right after its call) and the
// line its caller passes. Passing the line keeps code on the call's line:
// Wine attributes the first instruction of a statement to a code-less
// statement just before it, so tests take lines in a way that has code.
__attribute__((noinline)) void RecordSite(int line) {
    // Level 0 is this function's own return address, which lies in the caller only because
    // noinline keeps a real call there.
    recordedSite = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    recordedLine = line;
    __asm__ volatile("" ::: "memory");
}

using report_check::DosPath;
using report_check::kHeader;
using report_check::Row;

// Each test gets a fresh fixture, so the tracker state starts with null maps and nothing carries
// over from one test to the next.
struct Report : ::testing::Test {
    TrackerState state{};
    void TearDown() override {
        // The registry and the cache are made together in Add, so testing one pointer covers both;
        // a test that never adds a record has nothing to destroy.
        if (state.pRegistry) {
            state.pRegistry->Destroy();
            state.pCache->Destroy();
        }
    }
    // Puts a record straight into the registry, making the maps on first use.
    void Add(uint32_t block, uint32_t site, uint32_t size) {
        if (!state.pRegistry) {
            state.pRegistry = new AllocRegistry;
            state.pCache = new FrameVerdictCache;
            // A failed assertion returns from Add only, not from the test, so the record is then
            // simply not added.
            ASSERT_TRUE(state.pRegistry->Construct(10) && state.pCache->Construct(10));
        }
        *state.pRegistry->ValueFor(block, AllocRecord{0, 0}) = AllocRecord{site, size};
    }
    // The capture is opened before the report runs, so the result is exactly that run's messages,
    // one per printed line.
    Lines Run(bool tabSeparated = true) {
        DebugCapture capture;
        ReportAllocations(state, tabSeparated);
        return capture.Messages();
    }
};

// The three totals that follow the rows in both forms of the report, given as plain bytes,
// power-of-two charge and size-class charge.
Lines Closing(int allocated, int pow2, int sizeClass) {
    return {"allocated " + std::to_string(allocated) + " bytes\n",
            "pow2 allocator has used " + std::to_string(pow2) + " bytes\n",
            "smart ass allocator has used " + std::to_string(sizeClass) + " bytes\n"};
}

Lines Join(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(ReportCharges, PowerOfTwoAndSizeClassEstimates) {
    struct Case { uint32_t size, pow2, sizeClass; };
    // The power-of-two charge rounds up with a floor of 4, so 33 gives 64; past 2147483648 the
    // next power does not fit in 32 bits and the charge is 0. The size-class charge has a floor of
    // 8 and finer steps, so 33 gives 48; above 4096 these cases cost the size plus 16, as 4097
    // gives 4113, but from 2147483648 the result is 8.
    const Case cases[] = {
        {0, 4, 8},          {1, 4, 8},          {4, 4, 8},          {5, 8, 8},
        {9, 16, 16},        {33, 64, 48},       {3000, 4096, 3072}, {4096, 4096, 4096},
        {4097, 8192, 4113}, {40000, 65536, 40016}, {2147483648u, 2147483648u, 8},
        {2147483649u, 0, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Pow2Charge(c.size), c.pow2) << c.size;
        EXPECT_EQ(SizeClassCharge(c.size), c.sizeClass) << c.size;
    }
}

TEST(ReportSort, LargestTotalFirst) {
    // The third field is the total and the first identifies the record. Totals compare as signed,
    // so -5 sorts after 0 instead of coming first as a huge unsigned value.
    std::vector<CallSiteStats> records = {{1, 0, 100, 1}, {2, 0, 300, 1}, {3, 0, -5, 1}, {4, 0, 200, 1}, {5, 0, 0, 1}};
    ASSERT_TRUE(SortByTotal(records.data(), records.size()));
    std::vector<uint32_t> order;
    for (auto& r : records) order.push_back(r.nCallSite);
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 4, 1, 5, 3}));
}

TEST(ReportSort, EqualTotalsComeOutInBitReversedOrderOfTheirPosition) {
    // With 3-bit positions, 0 to 4 reverse to 0, 4, 2, 6 and 1; taking the largest reversed value
    // first gives 3, 1, 2, 4, 0. The sort is therefore not stable, and this pins the order that
    // ties get.
    const std::vector<std::vector<uint32_t>> expected = {
        {1, 0}, {3, 1, 2, 4, 0}, {7, 3, 5, 1, 6, 2, 4, 0}};
    for (const auto& want : expected) {
        std::vector<CallSiteStats> records;
        for (uint32_t i = 0; i < want.size(); ++i) records.push_back({i, 0, 42, 1});
        ASSERT_TRUE(SortByTotal(records.data(), records.size()));
        std::vector<uint32_t> order;
        for (auto& r : records) order.push_back(r.nCallSite);
        EXPECT_EQ(order, want) << want.size() << " equal totals";
    }
}

TEST_F(Report, WorkedCases) {
    // Call and copies share one source line, so the line passed in is also the line the report
    // should name for this return address.
    RecordSite(__LINE__); const uint32_t siteA = recordedSite; const int lineA = recordedLine;
    RecordSite(__LINE__); const uint32_t siteB = recordedSite; const int lineB = recordedLine;
    const std::string file = DosPath(__FILE__);
    struct Record { uint32_t block, site, size; };
    struct Case {
        const char* what;
        std::vector<Record> records;
        Lines expected;
    };
    // Row's numbers are the largest block, block count, total, and the sum of the totals in the
    // rows above. For 10, 30 and 20 at one site that is 30, 3, 60, 0, with charges of 16 + 32 + 32
    // and 16 + 32 + 24.
    const Case cases[] = {
        {"one block of 5 bytes", {{0x1000, siteA, 5}},
         Join({kHeader, Row(file, lineA, 5, 1, 5, 0)}, Closing(5, 8, 8))},
        {"three blocks at one site", {{0x1000, siteA, 10}, {0x2000, siteA, 30}, {0x3000, siteA, 20}},
         Join({kHeader, Row(file, lineA, 30, 3, 60, 0)}, Closing(60, 16 + 32 + 32, 16 + 32 + 24))},
        {"two sites, 100 and 300", {{0x1000, siteA, 100}, {0x2000, siteB, 300}},
         Join({kHeader, Row(file, lineB, 300, 1, 300, 0), Row(file, lineA, 100, 1, 100, 300)}, Closing(400, 128 + 512, 128 + 384))},
        {"size 0", {{0x1000, siteA, 0}, {0x2000, siteA, 7}},
         Join({kHeader, Row(file, lineA, 7, 2, 7, 0)}, Closing(7, 4 + 8, 8 + 8))},
        {"4,096 and 4,097", {{0x1000, siteA, 4096}, {0x2000, siteB, 4097}},
         Join({kHeader, Row(file, lineB, 4097, 1, 4097, 0), Row(file, lineA, 4096, 1, 4096, 4097)}, Closing(8193, 4096 + 8192, 4096 + 4113))},
        {"blamed address 0", {{0x1000, 0, 12}, {0x2000, 0, 4}},
         Join({kHeader, Row("?", 0, 12, 2, 16, 0)}, Closing(16, 16 + 4, 16 + 8))},
    };
    for (const Case& c : cases) {
        // The previous case's maps are destroyed by hand, as the fixture does this only once,
        // after the whole test.
        TearDown();
        // Nulling the pointers makes Add build new maps and keeps a later TearDown from destroying
        // the old ones again.
        state = TrackerState{};
        for (const Record& r : c.records) Add(r.block, r.site, r.size);
        EXPECT_EQ(Run(), c.expected) << c.what;
    }
}

TEST_F(Report, ProseFormHasNoHeader) {
    RecordSite(__LINE__); const uint32_t site = recordedSite; const int line = recordedLine;
    Add(0x1000, site, 5);
    Add(0x2000, 0, 3);
    const std::string file = DosPath(__FILE__);
    EXPECT_EQ(Run(false), Join({file + "(" + std::to_string(line) + "): max block = 5, blocks = 1, total = 5, totalbefore = 0\n",
                                "?(0): max block = 3, blocks = 1, total = 3, totalbefore = 5\n"},
                               Closing(8, 12, 16)));
}

TEST_F(Report, TwoSitesOnOneSourceLineMakeTwoLines) {
    uint32_t first, second;
    RecordSite(__LINE__); first = recordedSite; RecordSite(__LINE__); second = recordedSite; const int line = recordedLine;
    // Rows are grouped by return address, not by file and line, so the test means something only
    // if the two addresses differ.
    ASSERT_NE(first, second);
    Add(0x1000, first, 64);
    Add(0x2000, second, 32);
    const std::string file = DosPath(__FILE__);
    EXPECT_EQ(Run(), Join({kHeader, Row(file, line, 64, 1, 64, 0), Row(file, line, 32, 1, 32, 64)}, Closing(96, 96, 96)));
}

TEST_F(Report, CallSiteIsTheLineOfTheCallNotTheStatementAfterIt) {
    // The return address is the first instruction of the next statement.
    RecordSite(__LINE__);
    // The volatile store must produce an instruction, so the return address really belongs to this
    // statement and a lookup of the unadjusted address would name the wrong line.
    volatile int after = 1;
    const int callLine = recordedLine;
    (void)after;
    Add(0x1000, recordedSite, 8);
    Lines lines = Run();
    // Five lines are the header, one row and the three closing totals; stopping here on a mismatch
    // keeps the index below in range.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], Row(DosPath(__FILE__), callLine, 8, 1, 8, 0));
}

TEST_F(Report, NoRegistryOrAClaimedOnePrintsNothing) {
    EXPECT_TRUE(Run().empty());
    Add(0x1000, 0, 8);
    std::thread([this] { ASSERT_TRUE(ClaimRegistry(state)); LeaveTracker(state.trackerLock); }).join();
    EXPECT_TRUE(Run().empty()) << "another party holds the claim";
    EndClaim(state);
    EXPECT_EQ(Run().size(), 5u);
    EXPECT_FALSE(state.trackerLock.bBusy);
}
