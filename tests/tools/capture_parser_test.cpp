// The capture parser on real captures of Korvane's output (and a few made by
// hand from the report formats where the library cannot produce them):
// every snapshot summed up in one line, compared with what the fixture's
// text says.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "capture_fixtures.h"
#include "report/capture_parser.h"
#include "report/report_line.h"
#include "support/watchdog.h"

namespace korvane::report {
namespace {

using test::Optional;
using test::ReadFixture;

// kind form pid label complete skipped sites allocated pow2 sizeClass,
// then the pool's chunk count, total allocated and used page bytes.
std::string Summary(const Snapshot& s) {
    // Builds the line that the tables of expected snapshots are written in, so any change to the
    // wording or order here means changing those tables too.
    std::string text = s.kind == SnapshotKind::Allocation ? "allocation" : "pool";
    // A snapshot with no table rows or header to tell the form by, such as a pool report alone,
    // shows "-".
    text += s.form == TableForm::Tab ? " tab" : s.form == TableForm::Prose ? " prose" : " -";
    // A missing label also prints as '-', so the summary can't tell it from a label that is a
    // single dash.
    text += " pid=" + Optional(s.pid) + " label='" + s.label.value_or("-") + "'";
    text += s.complete ? " complete" : " incomplete";
    text +=
        " skipped=" + std::to_string(s.skippedRows) + " sites=" + std::to_string(s.sites.size());
    // A figure whose line was missing or unreadable prints as "-", which keeps it apart from a
    // real 0.
    text += " " + Optional(s.allocated) + "/" + Optional(s.pow2) + "/" + Optional(s.sizeClass);
    // "pool=-" means that no pool report was seen at all, while "pool=0/65536/4096" is a report
    // that had no chunk lines.
    if (s.pool)
        text += " pool=" + std::to_string(s.pool->chunks.size()) + "/" +
                Optional(s.pool->totalAllocated) + "/" + Optional(s.pool->usedPageBytes);
    else
        text += " pool=-";
    return text;
}

// Keeps the order of the capture and one string per snapshot, so a failed comparison shows which
// snapshot differs and in which figure.
std::vector<std::string> Summaries(const Capture& capture) {
    std::vector<std::string> lines;
    for (const Snapshot& snapshot : capture.snapshots) lines.push_back(Summary(snapshot));
    return lines;
}

// What one fixture file must parse to.
struct FixtureCase {
    const char* file;
    // One Summary line for each expected snapshot, in the order of the capture.
    std::vector<std::string> snapshots;
    // Counts log entries only; lines taken into a report are not among them.
    size_t logLines;
    // The count for the whole capture, which is checked apart from the count each snapshot carries
    // in its summary.
    int64_t skippedRows;
};

// GoogleTest finds this by argument lookup and uses it in failure messages, which would otherwise
// show the struct as raw bytes.
void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.file; }

// Needs no members: it only ties the parameter type to the tests.
class ParseFixture : public testing::TestWithParam<FixtureCase> {};

// Checks four things for each file: the snapshots, the number of log entries, the skipped rows and
// the source name. Details of single rows are left to the ParseCaptureRows tests below.
TEST_P(ParseFixture, GivesTheSnapshotsOfTheCapture) {
    const FixtureCase& expected = GetParam();
    Capture capture = ParseCapture(ReadFixture(expected.file), expected.file);
    EXPECT_EQ(Summaries(capture), expected.snapshots);
    EXPECT_EQ(capture.log.size(), expected.logLines);
    EXPECT_EQ(capture.skippedRows, expected.skippedRows);
    EXPECT_EQ(capture.source, expected.file);
}

// The demo's run, as `make demo` shows it: reports after loading and mid-run
// (from a second thread, so with pools of their own size), the pool report
// alone, then the final report.
const std::vector<std::string> kDemo = {
    "allocation tab pid=- label='demo: live memory after loading' complete skipped=0 sites=3 "
    "94280/94304/94344 pool=6/393216/40960",
    "allocation tab pid=- label='demo: live memory mid-run' complete skipped=0 sites=8 "
    "100738/103136/101960 pool=15/983040/69632",
    "pool - pid=- label='demo: pool use at the end of the run' complete skipped=0 sites=0 "
    "-/-/- pool=16/1048576/69632",
    "allocation tab pid=- label='demo: live memory by call site' complete skipped=0 sites=8 "
    "107858/111968/109960 pool=16/1048576/69632",
};

// Derives the expected lines of the prose fixture from those of the tab one; lines is a copy, so
// kDemo itself stays as it is.
std::vector<std::string> WithForm(std::vector<std::string> lines, const std::string& form) {
    for (std::string& line : lines)
        if (line.compare(0, 15, "allocation tab ") == 0) line.replace(11, 3, form);
    return lines;
}

// Same idea for captures with pid prefixes: only the sender may differ from the capture without
// them.
std::vector<std::string> WithPid(std::vector<std::string> lines, const std::string& pid) {
    // Every line passed in must contain "pid=-". If find returned npos, replace would throw
    // std::out_of_range.
    for (std::string& line : lines) line.replace(line.find("pid=-"), 5, "pid=" + pid);
    return lines;
}

// Two table lines cut at 1,023 characters (no line end: in the file the
// next message follows on the same line), between two whole ones.
const std::vector<std::string> kLongPaths = {
    "allocation tab pid=- label='report_debuggee: long paths' complete skipped=2 sites=2 "
    "146913883/167772680/146914002 pool=3/196608/8192"};

// The demo variants share kDemo on purpose: carriage returns, prose rows and decimal commas must
// change nothing except the form. Likewise the long paths give the same result with and without
// pid prefixes.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ParseFixture,
    testing::Values(
        FixtureCase{"demo.txt", kDemo, 13, 0}, FixtureCase{"demo-crlf.txt", kDemo, 13, 0},
        FixtureCase{"demo-prose.txt", WithForm(kDemo, "prose"), 13, 0},
        FixtureCase{"demo-comma.txt", kDemo, 13, 0},
        FixtureCase{"long-paths.txt", kLongPaths, 1, 2},
        FixtureCase{"long-paths-pid.txt", WithPid(kLongPaths, "276"), 1, 2},
        FixtureCase{"huge-sizes.txt",
                    {"allocation tab pid=- label='report_debuggee: huge sizes' complete skipped=0 "
                     "sites=2 1073741840/-2147483632/32 pool=5/327680/8192"},
                    1,
                    0},
        FixtureCase{"pool-worked.txt",
                    {"pool - pid=- label='demo: worked example' complete skipped=0 sites=0 -/-/- "
                     "pool=1/65536/4096"},
                    1,
                    0},
        // The capture ends in the middle of a table line of the mid-run
        // report: that report is incomplete, the one before is whole.
        FixtureCase{"cut-short.txt",
                    {kDemo[0],
                     "allocation tab pid=- label='demo: live memory mid-run' incomplete skipped=1 "
                     "sites=3 -/-/- pool=-"},
                    7,
                    1},
        // Another process's report and messages in the middle of pid 324's.
        FixtureCase{"interleaved-pid.txt",
                    {"allocation tab pid=324 label='report_debuggee: before' complete skipped=0 "
                     "sites=1 100/128/128 pool=3/196608/8192",
                     "allocation tab pid=999 label='other: starting' complete skipped=0 sites=1 "
                     "128/128/128 pool=0/65536/4096",
                     "allocation tab pid=324 label='report_debuggee: after' complete skipped=0 "
                     "sites=2 5100/8320/5144 pool=5/327680/8192"},
                    6,
                    0},
        // Figures out of range or not numbers; a closing and a chunk line too.
        FixtureCase{"bad-rows.txt",
                    {"allocation tab pid=- label='bad: label' complete skipped=5 sites=3 -/8/8 "
                     "pool=1/131072/4096"},
                    2,
                    5}),
    [](const testing::TestParamInfo<FixtureCase>& info) {
        // Makes the test name from the file name up to its first dot, so "demo-crlf.txt" becomes
        // demo_crlf; GoogleTest accepts only letters, digits and underscores and needs each name
        // to be unique. The loop stops only at a dot, so every file name in the table must have
        // one.
        std::string name;
        for (const char* c = info.param.file; *c != '.'; ++c) name += isalnum(*c) ? *c : '_';
        return name;
    });

// Looks inside the last demo snapshot, where the summary shows only counts and totals.
TEST(ParseCaptureRows, KeepTheReportsFiguresAndFileNames) {
    Capture capture = ParseCapture(ReadFixture("demo.txt"), "demo.txt");
    ASSERT_EQ(capture.snapshots.size(), 4u);
    const Snapshot& last = capture.snapshots[3];
    ASSERT_EQ(last.sites.size(), 8u);
    const CallSite& first = last.sites[0];
    // A call site holds an index into capture.fileNames rather than the name, so it can be read
    // only together with its capture.
    EXPECT_EQ(capture.fileNames[first.file], "Z:\\work\\main\\demo\\textures.cpp");
    EXPECT_EQ(first.line, 11);
    EXPECT_EQ(first.maxBlock, 65536);
    EXPECT_EQ(first.blocks, 4);
    EXPECT_EQ(first.total, 94208);
    EXPECT_EQ(first.totalBefore, 0);
    const CallSite& eighth = last.sites[7];
    EXPECT_EQ(capture.fileNames[eighth.file], "Z:\\work\\main\\demo\\textures.cpp");
    // Rows 0 and 7 name the same source file and must share an index, which shows that names are
    // stored once.
    EXPECT_EQ(eighth.file, first.file) << "one name, one entry";
    EXPECT_EQ(eighth.line, 8);
    // The bytes of all rows listed above this one. The report's allocated figure is 107858, which
    // leaves 48 bytes for this last row.
    EXPECT_EQ(eighth.totalBefore, 107810);
    const PoolChunk& chunk = last.pool->chunks[0];
    EXPECT_EQ(chunk.chunk, 0);
    EXPECT_EQ(chunk.size, 24);
    EXPECT_EQ(chunk.allocated, 65536);
    EXPECT_EQ(chunk.free, 63192);
    // A percentage, not a fraction: 65536 - 63192 = 2344 bytes used, and 2344 / 65536 gives
    // 3.57666 %.
    EXPECT_DOUBLE_EQ(chunk.utilisation, 3.57666);
    EXPECT_DOUBLE_EQ(chunk.fragmentation, 0.0976562);
    // Chunk numbers start at 0, so the last of the 16 chunks is number 15.
    EXPECT_EQ(last.pool->chunks.back().chunk, 15);
    EXPECT_EQ(last.pool->chunks.back().size, 3072);
    EXPECT_EQ(*last.pool->totalFree, 995848);
    // The same sum over the whole pool: 1048576 - 995848 = 52728 bytes used, or 5.02853 %.
    EXPECT_DOUBLE_EQ(*last.pool->totalUtilisation, 5.02853);
    EXPECT_DOUBLE_EQ(*last.pool->totalFragmentation, 0.00813802);
}

// Ratios written with a decimal comma (a client's comma-decimal C locale
// reached the DLL's formatting) carry the same figures as the demo's own.
TEST(ParseCaptureRows, DecimalCommaRatiosGiveTheSameFigures) {
    Capture point = ParseCapture(ReadFixture("demo.txt"), "demo.txt");
    Capture comma = ParseCapture(ReadFixture("demo-comma.txt"), "demo-comma.txt");
    // Both files have to agree in number here and again for the chunks below, since the loops
    // index one capture by the size of the other.
    ASSERT_EQ(comma.snapshots.size(), point.snapshots.size());
    for (size_t i = 0; i < point.snapshots.size(); ++i) {
        // Read without a check because every snapshot of demo.txt has a pool report, as kDemo
        // shows; the other capture is tested first.
        const PoolReport& expected = *point.snapshots[i].pool;
        ASSERT_TRUE(comma.snapshots[i].pool.has_value()) << i;
        const PoolReport& got = *comma.snapshots[i].pool;
        ASSERT_EQ(got.chunks.size(), expected.chunks.size()) << i;
        for (size_t c = 0; c < expected.chunks.size(); ++c) {
            EXPECT_EQ(got.chunks[c].free, expected.chunks[c].free) << i << "/" << c;
            // Exact equality is meant: the same digits must give the same double, whichever
            // decimal sign stood between them.
            EXPECT_EQ(got.chunks[c].utilisation, expected.chunks[c].utilisation) << i << "/" << c;
            EXPECT_EQ(got.chunks[c].fragmentation, expected.chunks[c].fragmentation)
                << i << "/" << c;
        }
        EXPECT_EQ(got.totalFree, expected.totalFree) << i;
        EXPECT_EQ(got.totalUtilisation, expected.totalUtilisation) << i;
        EXPECT_EQ(got.totalFragmentation, expected.totalFragmentation) << i;
    }
}

// A single line of a pool report and what RecogniseLine must make of it.
struct PoolLineCase {
    const char* line;
    // False for a line whose wording is recognised but whose figures are not; the two ratios are
    // then ignored, and the table gives them as 0.
    bool parsed;
    double utilisation, fragmentation;  // when parsed
};

// Shows the line itself in failure messages and test listings.
void PrintTo(const PoolLineCase& c, std::ostream* out) { *out << c.line; }

// Carries the parameter type only; each case goes straight to RecogniseLine without a
// CaptureParser.
class ParsePoolLine : public testing::TestWithParam<PoolLineCase> {};

// A decimal comma is read in the two ratio fields and nowhere else.
TEST_P(ParsePoolLine, ReadsRatiosWithPointOrComma) {
    const PoolLineCase& expected = GetParam();
    ReportLine line = RecogniseLine(expected.line);
    // The kind must be right even when the figures are bad. That is what lets a parser count the
    // line as a skipped row instead of passing it to the log.
    ASSERT_TRUE(line.kind == LineKind::Chunk || line.kind == LineKind::PoolTotals);
    ASSERT_EQ(line.parsed, expected.parsed);
    // A rejected line has no figures worth comparing, so the case ends here.
    if (!expected.parsed) return;
    // The two kinds keep their ratios in different members: a chunk line in line.chunk, a totals
    // line in the total fields of the line itself.
    bool chunk = line.kind == LineKind::Chunk;
    EXPECT_EQ(chunk ? line.chunk.utilisation : line.totalUtilisation, expected.utilisation);
    EXPECT_EQ(chunk ? line.chunk.fragmentation : line.totalFragmentation, expected.fragmentation);
    // The byte count in front of the ratios must not absorb the comma that follows it as a
    // separator. The two numbers are fixed, so a new case that is meant to parse has to use free =
    // 63192 in a chunk line or 995848 in a totals line.
    if (chunk)
        EXPECT_EQ(line.chunk.free, 63192);
    else
        EXPECT_EQ(line.totalFree, 995848);
}

// The comma has two roles here: in "5,02853, fragmentation" the first is a decimal sign and the
// second ends the field. One line may mix point and comma between its two ratios, and an exponent
// may follow, so "1,5e-05" is 0.000015.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParsePoolLine,
    testing::Values(
        PoolLineCase{"chunk = 0; size = 24; allocated = 65536, free = 63192; "
                     "utilisation = 3,57666, fragmentation = 0,0976562",
                     true, 3.57666, 0.0976562},
        PoolLineCase{"chunk = 0; size = 24; allocated = 65536, free = 63192; "
                     "utilisation = 3.57666, fragmentation = 0,0976562",
                     true, 3.57666, 0.0976562},
        PoolLineCase{"chunk = 0; size = 24; allocated = 65536, free = 63192; "
                     "utilisation = 1,5e-05, fragmentation = 0",
                     true, 1.5e-05, 0},
        PoolLineCase{"Total allocated = 1048576, free = 995848, utilisation = 5,02853, "
                     "fragmentation = 0,00813802",
                     true, 5.02853, 0.00813802},
        PoolLineCase{"Total allocated = 1048576, free = 995848, utilisation = 5.02853, "
                     "fragmentation = 0.00813802",
                     true, 5.02853, 0.00813802},
        // Not figures: a comma in a byte count, two commas, comma and point.
        PoolLineCase{"chunk = 0; size = 24; allocated = 65,536, free = 63192; "
                     "utilisation = 3,57666, fragmentation = 0",
                     false, 0, 0},
        PoolLineCase{"Total allocated = 1048576, free = 995,848, utilisation = 5,02853, "
                     "fragmentation = 0",
                     false, 0, 0},
        PoolLineCase{"Total allocated = 1048576, free = 995848, utilisation = 5,0,2853, "
                     "fragmentation = 0",
                     false, 0, 0},
        PoolLineCase{"Total allocated = 1048576, free = 995848, utilisation = 5,02.853, "
                     "fragmentation = 0",
                     false, 0, 0},
        PoolLineCase{"Total allocated = 1048576, free = 995848, utilisation = 5,02853, "
                     "fragmentation = ,",
                     false, 0, 0}));

// Checks which rows of bad-rows.txt survive and with what values; the five skipped lines are
// counted by the fixture table above.
TEST(ParseCaptureRows, NegativeAndExtremeFiguresAndNamesWithTabs) {
    Capture capture = ParseCapture(ReadFixture("bad-rows.txt"), "bad-rows.txt");
    ASSERT_EQ(capture.snapshots.size(), 1u);
    const Snapshot& s = capture.snapshots[0];
    ASSERT_EQ(s.sites.size(), 3u);
    EXPECT_EQ(capture.fileNames[s.sites[0].file], "Z:\\a.cpp");
    // A negative size is a valid figure and is kept as printed; only text that is no number or
    // lies out of range makes a row unreadable.
    EXPECT_EQ(s.sites[0].maxBlock, -5);
    EXPECT_EQ(s.sites[0].total, -5);
    EXPECT_EQ(capture.fileNames[s.sites[1].file], "Z:\\d\tab.cpp");
    EXPECT_EQ(s.sites[1].total, INT32_MAX);
    EXPECT_EQ(s.sites[2].total, INT32_MIN);
    // The sum of the two totals above it: -5 + 2147483647 = 2147483642.
    EXPECT_EQ(s.sites[2].totalBefore, 2147483642);
    EXPECT_FALSE(s.allocated.has_value()) << "its line held 99999999999";
    ASSERT_EQ(s.pool->chunks.size(), 1u);
    // The chunk that remains is number 1, so chunks have to be identified by their printed number
    // and not by their position in the list.
    EXPECT_EQ(s.pool->chunks[0].chunk, 1);
    // Tested with isnan because NaN compares unequal to everything, itself included. The row
    // counts as read, not as skipped.
    EXPECT_TRUE(std::isnan(s.pool->chunks[0].utilisation));
    // Tabs alone do not make a line a table row.
    EXPECT_EQ(capture.log[1].text, "a log line with\ta tab\n");
    EXPECT_EQ(capture.log[0].text, "bad: label\r\n") << "log lines keep their line ends";
}

// Sums beyond 2 GB appear in the report as negative 32-bit numbers, and the parser hands them on
// as they are printed.
TEST(ParseCaptureRows, HugeSizesGiveTheReportsNegativeFigures) {
    Capture capture = ParseCapture(ReadFixture("huge-sizes.txt"), "huge-sizes.txt");
    ASSERT_EQ(capture.snapshots.size(), 1u);
    const std::vector<CallSite>& sites = capture.snapshots[0].sites;
    ASSERT_EQ(sites.size(), 2u);
    // Taken as an unsigned 32-bit number this is 3221225472, that is 3 GB.
    EXPECT_EQ(sites[0].total, -1073741824);
    EXPECT_EQ(sites[1].blocks, 2);
    EXPECT_EQ(sites[1].total, -2147483632);
    // The running sum wraps in the same way: -1073741824 - 2147483632 = -3221225456, and adding
    // 2^32 gives 1073741840, the allocated figure this fixture has in the table above.
    EXPECT_EQ(sites[1].totalBefore, -1073741824);
}

// A table line that was cut has no line end, so the parser has to find where the next message
// begins without one; otherwise the following row would be lost as well.
TEST(ParseCaptureRows, CutLinesLeaveTheRowsAfterThemIntact) {
    for (const char* file : {"long-paths.txt", "long-paths-pid.txt"}) {
        Capture capture = ParseCapture(ReadFixture(file), file);
        ASSERT_EQ(capture.snapshots.size(), 1u) << file;
        const std::vector<CallSite>& sites = capture.snapshots[0].sites;
        ASSERT_EQ(sites.size(), 2u) << file;
        EXPECT_EQ(capture.fileNames[sites[0].file],
                  "Z:\\work\\main\\tests\\tools\\report_sites.cpp");
        EXPECT_EQ(sites[0].total, 300);
        // 146913578 + 300 = 146913878, the next row's figure, and 5 more make 146913883, the
        // allocated total. The two kept rows hold just 305 bytes of that: the running sum still
        // includes the skipped rows, so it can't be rebuilt from the sites.
        EXPECT_EQ(sites[0].totalBefore, 146913578);
        EXPECT_EQ(sites[1].total, 5);
        EXPECT_EQ(sites[1].totalBefore, 146913878);
        // Both kept rows come from one source file, hence a single entry.
        EXPECT_EQ(capture.fileNames.size(), 1u) << "nothing of the cut lines taken as a name";
    }
}

// AddText may be given a file in blocks of any length, so the parser must carry an unfinished line
// over from one call to the next.
TEST(ParseCaptureText, PiecesOfAnySizeGiveTheSameCapture) {
    for (const char* file :
         {"demo-crlf.txt", "long-paths-pid.txt", "interleaved-pid.txt", "cut-short.txt"}) {
        std::string text = ReadFixture(file);
        Capture whole = ParseCapture(text, file);
        // Pieces of 1 split every carriage return from its line feed and every pid prefix; 7
        // shifts the cuts from line to line; 1024 is just above the 1,023 characters at which long
        // lines are cut.
        for (size_t piece : {1u, 7u, 1024u}) {
            CaptureParser parser(file);
            // substr shortens the last piece by itself when less than a full one remains.
            for (size_t at = 0; at < text.size(); at += piece)
                parser.AddText(std::string_view(text).substr(at, piece));
            Capture pieces = parser.Finish();
            // Compares the snapshots in full but the log only by its number of entries.
            EXPECT_EQ(Summaries(pieces), Summaries(whole)) << file << " in pieces of " << piece;
            EXPECT_EQ(pieces.log.size(), whole.log.size()) << file << " in pieces of " << piece;
        }
    }
}

// Each log entry is written as its pid and text, so that the expected list shows both who sent a
// line and that the prefix was taken off it.
TEST(ParseCaptureText, PidPrefixesAndContinuationLines) {
    Capture capture = ParseCapture(ReadFixture("interleaved-pid.txt"), "x");
    std::vector<std::string> log;
    for (const LogEntry& entry : capture.log) log.push_back(Optional(entry.pid) + " " + entry.text);
    // The third entry had no prefix in the file and goes to 999, the sender of the line before it.
    // A message of several lines gives one entry for each line.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "324 report_debuggee: before\n", "999 other: starting\n",
                       "999 an unprefixed line: the rest of 999's message\n",
                       "324 report_debuggee: after\n", "324 note: two\n", "324 lines\n"}));
    EXPECT_FALSE(capture.log[0].timeMs.has_value()) << "a file has no arrival times";
}

// Messages as the monitor sees them live: with their times and senders.
TEST(ParseMessages, SnapshotsTakeTheTimeOfTheirFirstLine) {
    CaptureParser parser("live");
    parser.AddMessage("loading\n", 5, 7);
    // The header opens the snapshot, so its time is 10; the message at 5 becomes the label and a
    // log entry.
    parser.AddMessage("FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n", 10, 7);
    parser.AddMessage("a.cpp\t1\t8\t1\t8\t0\n", 11, 7);
    // Comes from pid 8, so it must neither end the report of pid 7 nor become its label.
    parser.AddMessage("two\nlines\n", 12, 8);  // another process, in the middle
    parser.AddMessage("allocated 8 bytes\n", 13, 7);
    // Collected gives the state so far, with the open snapshot in it, and leaves the parser
    // running: the messages added afterwards complete the same snapshot instead of starting a
    // second one.
    Capture open = parser.Collected();
    ASSERT_EQ(open.snapshots.size(), 1u);
    EXPECT_FALSE(open.snapshots[0].complete) << "still open";
    parser.AddMessage("pow2 allocator has used 8 bytes\n", 14, 7);
    parser.AddMessage("smart ass allocator has used 8 bytes\n", 14, 7);
    parser.AddMessage("memory blocks utilisation stats:\n", 15, 7);
    // Follows the title directly, with no chunk lines between; the report still counts as
    // complete, and its summary says pool=0.
    parser.AddMessage(
        "Total allocated = 65536, free = 65528, utilisation = 0.012207, "
        "fragmentation = 0.00101725\n",
        16, 7);
    // The last line of a full report.
    parser.AddMessage("Total bytes in used pages = 4096\n", 17, 7);
    Capture capture = parser.Finish();
    ASSERT_EQ(capture.snapshots.size(), 1u);
    const Snapshot& s = capture.snapshots[0];
    EXPECT_EQ(Summary(s),
              "allocation tab pid=7 label='loading' complete skipped=0 sites=1 "
              "8/8/8 pool=0/65536/4096");
    EXPECT_EQ(s.timeMs, 10);
    // "loading" and the two lines from pid 8; none of the report's lines are logged.
    ASSERT_EQ(capture.log.size(), 3u);
    EXPECT_EQ(capture.log[0].timeMs, 5);
    EXPECT_EQ(capture.log[1].text, "two\n");
    EXPECT_EQ(capture.log[2].text, "lines\n");
    EXPECT_EQ(capture.log[2].pid, 8u);
    // Both lines of a message carry the time of that message.
    EXPECT_EQ(capture.log[2].timeMs, 12);
}

// In live use the end of a message also ends a line, so a row without a line end can't run into
// the one that follows.
TEST(ParseMessages, ACutTableLineIsSkippedAndTheNextRowKept) {
    CaptureParser parser("live");
    parser.AddMessage("FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n", 1, 1);
    // At the full length of 1,023 characters, inside an open table, this counts as a row that was
    // cut: it is skipped and kept out of the log.
    parser.AddMessage(std::string(1023, 'x'), 2, 1);  // a cut line has no line end
    parser.AddMessage("b.cpp\t2\t4\t1\t4\t9\n", 3, 1);
    // Shorter than the limit, so nothing was cut off. It is an ordinary log line, and its text is
    // stored without a line end being added.
    parser.AddMessage(std::string(1000, 'y'), 3, 1);  // an unterminated message, not cut
    Capture capture = parser.Finish();
    ASSERT_EQ(capture.snapshots.size(), 1u);
    EXPECT_EQ(capture.snapshots[0].skippedRows, 1);
    ASSERT_EQ(capture.snapshots[0].sites.size(), 1u);
    EXPECT_EQ(capture.snapshots[0].sites[0].total, 4);
    ASSERT_EQ(capture.log.size(), 1u);
    EXPECT_EQ(capture.log[0].text.size(), 1000u);
}

// A text put together from report parts in an unusual order, and the snapshots it must split into.
struct OrderCase {
    // Serves as the test's name too, so it may hold only letters, digits and underscores and must
    // be unique.
    const char* name;
    std::string text;
    std::vector<std::string> snapshots;
};

// Prints the name alone; the text itself would fill many lines.
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

// Carries the parameter type for the cases below.
class ParseOrder : public testing::TestWithParam<OrderCase> {};

// Report lines out of their order end a snapshot as incomplete and start
// another; nothing before them is lost.
TEST_P(ParseOrder, SplitsWhereTheOrderBreaks) {
    // The texts have no pid prefixes, so all their lines count as coming from one sender.
    Capture capture = ParseCapture(GetParam().text, "x");
    EXPECT_EQ(Summaries(capture), GetParam().snapshots);
}

// The header of a tab table, a single line, which lets the tests further down put one pid prefix
// before it.
const std::string kHeaderLine = "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n";
// The three lines that close a table, each with the figure 8, which shows in the summaries as
// 8/8/8.
const std::string kClosing =
    "allocated 8 bytes\npow2 allocator has used 8 bytes\nsmart ass allocator has used 8 bytes\n";
// A whole pool report with one chunk: 65536 - 65528 = 8 bytes in use, or 0.012207 %.
const std::string kPool =
    "memory blocks utilisation stats:\n"
    "chunk = 0; size = 8; allocated = 65536, free = 65528; utilisation = 0.012207, "
    "fragmentation = 0.0976562\n"
    "Total allocated = 65536, free = 65528, utilisation = 0.012207, fragmentation = 0.00101725\n"
    "Total bytes in used pages = 4096\n";

// Together the cases show what a complete report needs. A table wants its header, the closing
// lines and a pool report after them; a pool report alone wants its title. A second header, or a
// row after the closing lines, starts a new snapshot. Lines that only look like rows, through
// their tabs or through the other form's wording, become neither sites nor skipped rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOrder,
    testing::Values(
        OrderCase{"HeaderAgain",
                  kHeaderLine + "a.cpp\t1\t8\t1\t8\t0\n" + kHeaderLine + "a.cpp\t1\t8\t1\t8\t0\n" +
                      kClosing + kPool,
                  {"allocation tab pid=- label='-' incomplete skipped=0 sites=1 -/-/- pool=-",
                   "allocation tab pid=- label='-' complete skipped=0 sites=1 8/8/8 "
                   "pool=1/65536/4096"}},
        OrderCase{"RowAfterClosing",
                  kHeaderLine + kClosing + "a.cpp\t1\t8\t1\t8\t0\n",
                  {"allocation tab pid=- label='-' incomplete skipped=0 sites=0 8/8/8 pool=-",
                   "allocation tab pid=- label='-' incomplete skipped=0 sites=1 -/-/- pool=-"}},
        OrderCase{"ClosingLinesWithoutTable",
                  "pow2 allocator has used 8 bytes\n" + kPool,
                  {"allocation - pid=- label='-' incomplete skipped=0 sites=0 -/8/- "
                   "pool=1/65536/4096"}},
        OrderCase{"ChunksWithoutTitle",
                  "before\n" + kPool.substr(kPool.find("chunk")),
                  {"pool - pid=- label='before' incomplete skipped=0 sites=0 -/-/- "
                   "pool=1/65536/4096"}},
        OrderCase{"TwoPoolReports",
                  kPool + kPool,
                  {"pool - pid=- label='-' complete skipped=0 sites=0 -/-/- pool=1/65536/4096",
                   "pool - pid=- label='-' complete skipped=0 sites=0 -/-/- pool=1/65536/4096"}},
        OrderCase{"ProseTableWithoutPool",
                  "f(1): max block = 8, blocks = 1, total = 8, totalbefore = 0\n" + kClosing,
                  {"allocation prose pid=- label='-' incomplete skipped=0 sites=1 8/8/8 pool=-"}},
        OrderCase{"TabRowsWithoutHeader",
                  "a.cpp\t1\t8\t1\t8\t0\n" + kClosing + kPool,
                  {"allocation tab pid=- label='-' incomplete skipped=0 sites=1 8/8/8 "
                   "pool=1/65536/4096"}},
        OrderCase{"LogLinesWithTabsStayLog", "x\ty\n1\t2\t3\t4\t5\tno\n", {}},
        OrderCase{"ProseRowInATabTableIsLog",
                  kHeaderLine + "f(1): max block = 8, blocks = 1, total = 8, totalbefore = 0\n" +
                      kClosing + kPool,
                  {"allocation tab pid=- label='-' complete skipped=0 sites=0 8/8/8 "
                   "pool=1/65536/4096"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Thousands of senders: reports stay whole, labels of the recent ones kept.
TEST(ParseCaptureText, ManyPidsBetweenTheLinesOfAReport) {
    // Process 1 opens a report and then falls silent while 4,998 others speak. Its row must still
    // be there when its closing lines arrive.
    std::string text = "[1] label one\n[1] " + kHeaderLine + "[1] a.cpp\t1\t8\t1\t8\t0\n";
    for (int pid = 2; pid < 5000; ++pid) text += "[" + std::to_string(pid) + "] chatter\n";
    // Process 4999 sent chatter just before; its newer message has to win as the label.
    text += "[4999] label two\n[4999] " + kHeaderLine;
    // Written out line by line because each needs its own prefix, which kClosing as one string
    // could not carry.
    for (const char* line : {"allocated 8 bytes\n", "pow2 allocator has used 8 bytes\n",
                             "smart ass allocator has used 8 bytes\n"})
        text += std::string("[1] ") + line;
    Capture capture = ParseCapture(text, "x");
    EXPECT_EQ(
        Summaries(capture),
        (std::vector<std::string>{
            "allocation tab pid=1 label='label one' incomplete skipped=0 sites=1 8/8/8 pool=-",
            "allocation tab pid=4999 label='label two' incomplete skipped=0 sites=0 -/-/- "
            "pool=-"}));
    EXPECT_EQ(capture.log.size(), 5000u);  // two labels and 4,998 chatter lines
}

// Each of many pids opening a report of its own: all are kept, and the
// bound on idle senders does not make it quadratic. The usual run takes
// 0.2 s; with a pass over the open reports for every new pid it takes 20 s,
// which ctest's timeout would let pass, so a watchdog bounds it.
TEST(ParseCaptureText, ManyPidsEachWithAnOpenReport) {
    // Created first, so that its time covers both the building of the text and the parsing.
    test::Watchdog watchdog(std::chrono::seconds(10),
                            "ParseCaptureText.ManyPidsEachWithAnOpenReport");
    std::string text;
    // Not one of these reports is ever closed, so the parser holds 100,000 open snapshots at the
    // end and has to deliver them all.
    for (int pid = 1; pid <= 100000; ++pid) text += "[" + std::to_string(pid) + "] " + kHeaderLine;
    Capture capture = ParseCapture(text, "x");
    ASSERT_EQ(capture.snapshots.size(), 100000u);
    // The last snapshot belongs to the last process, so the reports come out in the order in which
    // they were opened.
    EXPECT_EQ(capture.snapshots.back().pid, 100000u);
}

TEST(ParseCaptureText, EmptyAndLineEndOnlyInput) {
    EXPECT_TRUE(ParseCapture("", "x").snapshots.empty());
    EXPECT_TRUE(ParseCapture("", "x").log.empty());
    Capture blank = ParseCapture("\n\r\n", "x");
    // An empty line is a log entry too, whether it ends in a line feed alone or in a carriage
    // return and line feed. Empty input, by contrast, gives no entry at all.
    EXPECT_EQ(blank.log.size(), 2u);
    EXPECT_TRUE(blank.snapshots.empty());
}

}  // namespace
}  // namespace korvane::report
