// korvane-monitor's report options end to end: --diff and --fail-on-growth
// on saved captures, and --json, --html (with --out) on real runs of a
// Korvane client through the real DLL, a crashing one included, and on a
// saved capture (--from).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture_fixtures.h"
#include "monitor_run.h"
#include "report/capture_json.h"
#include "report/capture_parser.h"

namespace korvane::test {
namespace {

using Json = nlohmann::json;

const char kDiffHeader[] =
    "FileName\tFileLine\tBlocks before\tBlocks after\tBytes before\tBytes after\tChange\n";
// The sites' source file as the fixtures name it.
const char kSitesFile[] = "Z:\\work\\main\\tests\\tools\\report_sites.cpp";

// The sites' source file in this build, as Wine's dbghelp names it (the
// fixtures hold the name of the build they were captured from).
std::string BuiltSitesFile() {
    std::string path = __FILE__;
    path = "Z:" + path.substr(0, path.find_last_of('/') + 1) + "report_sites.cpp";
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string Fixture(const std::string& name) { return Quoted(FixturePath(name)); }

std::string ReportDebuggee(const std::string& mode) {
    return Quoted(BesideTest("korvane-report-debuggee.exe")) + " " + mode;
}

void ExpectFinished(const MonitorResult& run) {
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.finished) << "the monitor did not end";
    ExpectNoMisuseReport(run.out);
}

// One capture: its first report against its last; two: the last of each.
struct DiffRunCase {
    const char* name;
    std::vector<const char*> files;  // fixtures
    std::string rows;                // the diff after its header
};

void PrintTo(const DiffRunCase& c, std::ostream* out) { *out << c.name; }

class MonitorDiffOf : public testing::TestWithParam<DiffRunCase> {};

TEST_P(MonitorDiffOf, PrintsTheChangedSitesAndTheTotal) {
    const DiffRunCase& c = GetParam();
    std::string files;
    for (const char* file : c.files) files += " " + Fixture(file);
    MonitorResult run = RunMonitor("--diff" + files);
    ExpectFinished(run);
    EXPECT_EQ(run.out, kDiffHeader + c.rows);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, MonitorDiffOf,
    testing::Values(DiffRunCase{"OneCaptureFirstAgainstLastReport",
                                {"growth-pid.txt"},
                                std::string(kSitesFile) + "\t14\t0\t1\t0\t5000\t5000\n" +
                                    "total\t\t1\t2\t100\t5100\t5000\n"},
                    DiffRunCase{"TwoCapturesLastReportOfEach",
                                {"growth-pid.txt", "huge-sizes.txt"},
                                std::string(kSitesFile) +
                                    "\t10\t1\t1\t100\t-1073741824\t-1073741924\n" + kSitesFile +
                                    "\t14\t1\t2\t5000\t-2147483632\t-2147488632\n" +
                                    "total\t\t2\t3\t5100\t-3221225456\t-3221230556\n"}),
    [](const testing::TestParamInfo<DiffRunCase>& info) { return info.param.name; });

struct GrowthCase {
    const char* limit;
    const char* files;
    DWORD exitCode;
};

void PrintTo(const GrowthCase& c, std::ostream* out) { *out << c.limit << " " << c.files; }

class MonitorFailOnGrowth : public testing::TestWithParam<GrowthCase> {};

// The growth run's diff grows by 5,000 bytes; growth then huge sizes shrinks.
TEST_P(MonitorFailOnGrowth, ExitsOneOnlyAboveTheLimit) {
    std::string files;
    for (const char* at = GetParam().files; *at;) {
        const char* end = std::strchr(at, ' ');
        std::string name = end ? std::string(at, end) : std::string(at);
        files += " " + Fixture(name);
        at = end ? end + 1 : at + name.size();
    }
    MonitorResult run =
        RunMonitor(std::string("--fail-on-growth ") + GetParam().limit + " --diff" + files);
    ExpectFinished(run);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
    EXPECT_EQ(run.out.compare(0, sizeof kDiffHeader - 1, kDiffHeader), 0)
        << "the diff is printed either way: " << run.out;
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, MonitorFailOnGrowth,
    testing::Values(GrowthCase{"0", "growth-pid.txt", 1}, GrowthCase{"4999", "growth-pid.txt", 1},
                    GrowthCase{"5000", "growth-pid.txt", 0},
                    GrowthCase{"999999999999", "growth-pid.txt", 0},
                    GrowthCase{"0", "growth-pid.txt huge-sizes.txt", 0},
                    GrowthCase{"0", "huge-sizes.txt growth-pid.txt", 1},
                    GrowthCase{"3221230555", "huge-sizes.txt growth-pid.txt", 1},
                    GrowthCase{"3221230556", "huge-sizes.txt growth-pid.txt", 0},
                    // One report only: first and last are the same, nothing grew.
                    GrowthCase{"0", "huge-sizes.txt", 0}));

TEST(MonitorDiff, CaptureWithoutAllocationReport) {
    std::string pool = FixturePath("pool-worked.txt");
    for (const std::string& files : {Quoted(pool), Fixture("demo.txt") + " " + Quoted(pool)}) {
        MonitorResult run = RunMonitor("--diff " + files);
        ExpectFinished(run);
        EXPECT_EQ(run.exitCode, 7u);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "korvane-monitor: no allocation report in " + pool + "\n");
    }
}

Json ReadJson(const std::string& path) {
    std::string text = ReadFileBytes(path);
    Json json = Json::parse(text, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << path << ": " << text.substr(0, 200);
    return json;
}

void ExpectPage(const std::string& path, const std::string& text) {
    std::string page = ReadFileBytes(path);
    EXPECT_NE(page.find("id=\"korvane-data\""), std::string::npos) << path;
    EXPECT_NE(page.find(text), std::string::npos) << path;
}

class MonitorReportFiles : public testing::Test {
protected:
    void TearDown() override {
        for (const std::string& file : {json_, html_, out_}) std::remove(file.c_str());
    }
    std::string Options() const { return "--json " + Quoted(json_) + " --html " + Quoted(html_); }
    std::string json_ = TempPath("report.json");
    std::string html_ = TempPath("report.html");
    std::string out_ = TempPath("report-out.txt");
};

TEST_F(MonitorReportFiles, RunWithJsonHtmlAndOut) {
    MonitorResult run =
        RunMonitor(Options() + " --out " + Quoted(out_) + " " + ReportDebuggee("growth 100 5000"));
    ExpectFinished(run);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_NE(run.out.find("report_debuggee: after\n"), std::string::npos) << "still streamed";
    EXPECT_EQ(ReadFileBytes(out_), run.out);
    Json json = ReadJson(json_);
    std::string source = json["source"];
    EXPECT_NE(source.find("korvane-report-debuggee.exe"), std::string::npos) << source;
    EXPECT_EQ(source.substr(source.size() - 16), " growth 100 5000") << source;
    ASSERT_EQ(json["snapshots"].size(), 2u);
    const Json& before = json["snapshots"][0];
    const Json& after = json["snapshots"][1];
    EXPECT_EQ(before["label"], "report_debuggee: before");
    EXPECT_EQ(after["label"], "report_debuggee: after");
    for (const Json* s : {&before, &after}) {
        EXPECT_EQ((*s)["kind"], "allocation");
        EXPECT_EQ((*s)["complete"], true);
        EXPECT_EQ((*s)["form"], "tab");
        EXPECT_TRUE((*s)["pid"].is_number());
        EXPECT_TRUE((*s)["timeMs"].is_number());
    }
    EXPECT_LE(before["timeMs"].get<int64_t>(), after["timeMs"].get<int64_t>());
    ASSERT_EQ(after["sites"].size(), 2u);
    EXPECT_EQ(after["sites"][0], (Json{{"file", BuiltSitesFile()},
                                       {"line", 14},
                                       {"maxBlock", 5000},
                                       {"blocks", 1},
                                       {"total", 5000},
                                       {"totalBefore", 0}}));
    EXPECT_EQ(after["allocated"], 5100);
    ASSERT_EQ(json["log"].size(), 2u);
    EXPECT_EQ(json["log"][1]["text"], "report_debuggee: after\n");
    EXPECT_EQ(json["log"][1]["pid"], after["pid"]);
    ExpectPage(html_, "report_debuggee: after");
}

TEST_F(MonitorReportFiles, WrittenWhenTheProgramDiesOfAnException) {
    MonitorResult run = RunMonitor(Options() + " " + ReportDebuggee("crash"));
    ExpectFinished(run);
    EXPECT_EQ(run.exitCode, 0xC0000005u);
    EXPECT_NE(run.err.find("died of exception 0xC0000005"), std::string::npos) << run.err;
    Json json = ReadJson(json_);
    ASSERT_EQ(json["snapshots"].size(), 1u);
    EXPECT_EQ(json["snapshots"][0]["label"], "report_debuggee: before the crash");
    EXPECT_EQ(json["snapshots"][0]["complete"], true);
    EXPECT_EQ(json["snapshots"][0]["allocated"], 100);
    ASSERT_EQ(json["log"].size(), 2u);
    EXPECT_EQ(json["log"][1]["text"], "report_debuggee: crashing\n");
    // The crash report is the JSON's crash, not log lines.
    ASSERT_EQ(json["crashes"].size(), 1u);
    const Json& crash = json["crashes"][0];
    EXPECT_EQ(crash["process"], json["log"][1]["pid"]);
    EXPECT_EQ(crash["code"], 0xC0000005u);
    EXPECT_EQ(crash["name"], "access violation");
    EXPECT_EQ(crash["access"], "writing");
    EXPECT_EQ(crash["address"], 0);
    // The leaf that faults; the stack ends where main's frame would be.
    ASSERT_GE(crash["frames"].size(), 1u);
    EXPECT_EQ(crash["frames"][0]["function"], "WriteThroughNull");
    EXPECT_EQ(crash["hint"], "the address 0x00000000 is a null pointer");
    EXPECT_EQ(run.err.find(crash["head"].get<std::string>() + "\n"), 0u) << run.err;
    ExpectPage(html_, "report_debuggee: crashing");
}

TEST_F(MonitorReportFiles, CutTableLinesOfARealRun) {
    MonitorResult run = RunMonitor("--json " + Quoted(json_) + " " + ReportDebuggee("long"));
    ExpectFinished(run);
    Json json = ReadJson(json_);
    EXPECT_EQ(json["skippedRows"], 2);
    ASSERT_EQ(json["snapshots"].size(), 1u);
    ASSERT_EQ(json["snapshots"][0]["sites"].size(), 2u);
    EXPECT_EQ(json["snapshots"][0]["sites"][0]["total"], 300);
    EXPECT_EQ(json["snapshots"][0]["sites"][1]["total"], 5);
}

// A program ended from outside with the code that Ctrl+C ends a console
// program with (STATUS_CONTROL_C_EXIT): the monitor reports that code and
// still writes what it saw. (No console event reaches the monitor here;
// its console handler has unit tests of its own.)
TEST_F(MonitorReportFiles, WrittenWhenTheProgramEndsWithCtrlCsExitCode) {
    MonitorRun monitor("--pid " + Options() + " " + ReportDebuggee("wait"));
    ASSERT_TRUE(monitor.WaitForOutput("report_debuggee: waiting\n", 30000));
    std::string out = monitor.OutputSoFar();
    DWORD pid = std::strtoul(out.c_str() + 1, nullptr, 10);  // "[PID] ..."
    HANDLE debuggee = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(debuggee, nullptr) << out.substr(0, 40);
    EXPECT_TRUE(TerminateProcess(debuggee, 0xC000013A));
    CloseHandle(debuggee);
    MonitorResult run = monitor.Finish();
    ExpectFinished(run);
    EXPECT_EQ(run.exitCode, 0xC000013Au);
    Json json = ReadJson(json_);
    ASSERT_EQ(json["snapshots"].size(), 1u);
    EXPECT_EQ(json["snapshots"][0]["label"], "report_debuggee: before the wait");
    EXPECT_EQ(json["snapshots"][0]["pid"], pid);
    ASSERT_EQ(json["log"].size(), 2u);
    EXPECT_EQ(json["log"][1]["text"], "report_debuggee: waiting\n");
    ExpectPage(html_, "report_debuggee: waiting");
}

BOOL WINAPI IgnoreCtrlC(DWORD type) { return type == CTRL_C_EVENT; }

// A real Ctrl+C on a console that the test shares with the monitor and its
// program: the program has no handler and is ended by the system, the
// monitor's handler leaves the run to it, and the monitor writes its
// reports at the run's end and exits with that code. A monitor without
// the handler would be ended by the system along with the program, its
// report files empty.
TEST_F(MonitorReportFiles, CtrlCEndsTheProgramAndTheMonitorWritesItsReports) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    ASSERT_TRUE(SetConsoleCtrlHandler(IgnoreCtrlC, TRUE));
    MonitorRun monitor(Options() + " " + ReportDebuggee("wait"));
    bool waiting = monitor.WaitForOutput("report_debuggee: waiting\n", 30000);
    EXPECT_TRUE(waiting);
    if (waiting) {
        EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    }
    MonitorResult run = monitor.Finish(30000);
    SetConsoleCtrlHandler(IgnoreCtrlC, FALSE);
    FreeConsole();
    ExpectFinished(run);
    // Windows ends a program without a handler with STATUS_CONTROL_C_EXIT;
    // Wine 8's default handler ends it with 0.
    EXPECT_TRUE(run.exitCode == 0xC000013Au || run.exitCode == 0u) << run.exitCode;
    EXPECT_EQ(run.err, "");
    Json json = ReadJson(json_);
    ASSERT_EQ(json["snapshots"].size(), 1u);
    EXPECT_EQ(json["snapshots"][0]["label"], "report_debuggee: before the wait");
    ASSERT_EQ(json["log"].size(), 2u);
    EXPECT_EQ(json["log"][1]["text"], "report_debuggee: waiting\n");
    ExpectPage(html_, "report_debuggee: waiting");
}

// The recorder runs out of memory after 10 messages: every message still
// streams, the files hold the first 10, and one line says so.
TEST_F(MonitorReportFiles, OutOfMemoryForTheMessagesKeepsStreamingAndTheFirstPart) {
    ASSERT_TRUE(SetEnvironmentVariableA("KORVANE_TEST_RECORDER_KEEPS", "10"));
    std::string debuggee = Quoted(BesideTest("korvane-monitor-debuggee.exe")) + " burst 300";
    MonitorResult run = RunMonitor(Options() + " " + debuggee, "korvane-monitor-refusing.exe");
    SetEnvironmentVariableA("KORVANE_TEST_RECORDER_KEEPS", nullptr);
    ExpectFinished(run);
    EXPECT_EQ(run.exitCode, 0u) << "no failure of the monitor";
    EXPECT_EQ(run.err,
              "korvane-monitor: out of memory for the run's messages; the --html and "
              "--json files hold the first part of the run\n");
    std::string streamed;
    for (int i = 1; i <= 300; ++i) streamed += "message " + std::to_string(i) + "\n";
    EXPECT_TRUE(run.out == streamed) << run.out.size() << " bytes: " << run.out.substr(0, 200);
    Json json = ReadJson(json_);
    ASSERT_EQ(json["log"].size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(json["log"][i]["text"], "message " + std::to_string(i + 1) + "\n") << i;
    ExpectPage(html_, "message 10\\n");
}

// --from gives exactly what the library makes of the same file.
// The JSON of a capture written by hand, against a JSON file written by hand
// from it (fixtures/hand-written.json, "@SOURCE@" standing for the path
// given to --from): an unlabelled report, a label with quotes, a row whose
// line is not a number, a pool report without chunks, a pool report alone.
TEST_F(MonitorReportFiles, FromASavedCaptureWritesTheHandWrittenJson) {
    const std::string path = FixturePath("hand-written.txt");
    MonitorResult run = RunMonitor(Options() + " --from " + Quoted(path));
    ExpectFinished(run);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    std::string source;
    for (char c : path) source += c == '\\' || c == '"' ? std::string{'\\', c} : std::string{c};
    std::string expected = ReadFixture("hand-written.json");
    expected.replace(expected.find("@SOURCE@"), 8, source);
    EXPECT_EQ(ReadFileBytes(json_), expected);
    ExpectPage(html_, "korvane-capture");
}

// Other captures (CRLF, pids, bad rows): the monitor's file is the library's
// JSON of the capture.
TEST_F(MonitorReportFiles, FromASavedCapture) {
    for (const char* name : {"demo.txt", "interleaved-pid.txt", "bad-rows.txt"}) {
        std::string path = FixturePath(name);
        MonitorResult run = RunMonitor(Options() + " --from " + Quoted(path));
        ExpectFinished(run);
        EXPECT_EQ(run.exitCode, 0u) << name;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(run.err, "") << name;
        std::string expected = report::CaptureToJson(report::ParseCapture(ReadFixture(name), path));
        EXPECT_TRUE(ReadFileBytes(json_) == expected) << name;
        ExpectPage(html_, "korvane-capture");
    }
}

TEST_F(MonitorReportFiles, JsonAloneOrHtmlAlone) {
    MonitorResult run = RunMonitor("--json " + Quoted(json_) + " --from " + Fixture("demo.txt"));
    ExpectFinished(run);
    EXPECT_EQ(ReadJson(json_)["snapshots"].size(), 4u);
    EXPECT_EQ(GetFileAttributesA(html_.c_str()), INVALID_FILE_ATTRIBUTES);
    run = RunMonitor("--html " + Quoted(html_) + " " + ReportDebuggee("growth 1 2"));
    ExpectFinished(run);
    EXPECT_NE(GetFileAttributesA(html_.c_str()), INVALID_FILE_ATTRIBUTES);
    ExpectPage(html_, "report_debuggee: after");
}

// Narrow messages are in the ANSI code page (1252 here, Wine's default in
// an English prefix): the JSON and the page hold their text as UTF-8, while
// the output and --out keep the bytes as sent, and --from reads them back.
TEST_F(MonitorReportFiles, AnsiTextBecomesUtf8InTheJsonAndPageOnly) {
    ASSERT_EQ(GetACP(), 1252u) << "the debuggee's byte 0xE9 is an e-acute in code page 1252";
    std::string debuggee = Quoted(BesideTest("korvane-monitor-debuggee.exe")) + " ansi";
    MonitorResult run = RunMonitor(Options() + " --out " + Quoted(out_) + " " + debuggee);
    ExpectFinished(run);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.out.substr(0, 13), "caf\xe9: report\n");
    EXPECT_NE(run.out.find("Z:\\caf\xe9\\site.cpp\t7\t"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(out_), run.out) << "--out keeps the bytes";
    auto expectUtf8 = [](const Json& json, const std::string& what) {
        ASSERT_EQ(json["snapshots"].size(), 1u) << what;
        const Json& snapshot = json["snapshots"][0];
        EXPECT_EQ(snapshot["label"], "caf\xc3\xa9: report") << what;
        ASSERT_EQ(snapshot["sites"].size(), 1u) << what;
        EXPECT_EQ(snapshot["sites"][0]["file"], "Z:\\caf\xc3\xa9\\site.cpp") << what;
        EXPECT_EQ(snapshot["sites"][0]["line"], 7) << what;
        ASSERT_EQ(json["log"].size(), 1u) << what;
        EXPECT_EQ(json["log"][0]["text"], "caf\xc3\xa9: report\n") << what;
    };
    expectUtf8(ReadJson(json_), "run");
    ExpectPage(html_, "Z:\\\\caf\xc3\xa9\\\\site.cpp");
    MonitorResult from = RunMonitor(Options() + " --from " + Quoted(out_));
    ExpectFinished(from);
    EXPECT_EQ(from.exitCode, 0u) << from.err;
    expectUtf8(ReadJson(json_), "--from");
    ExpectPage(html_, "caf\xc3\xa9: report");
}

// A narrow message that forms UTF-8 (the checked DLL's names) is taken as
// UTF-8, not read again in the ANSI code page.
TEST_F(MonitorReportFiles, Utf8NarrowTextStaysUtf8InTheJson) {
    std::string debuggee = Quoted(BesideTest("korvane-monitor-debuggee.exe")) + " utf8";
    MonitorResult run = RunMonitor(Options() + " " + debuggee);
    ExpectFinished(run);
    EXPECT_EQ(run.exitCode, 0u);
    const Json json = ReadJson(json_);
    ASSERT_EQ(json["snapshots"].size(), 1u);
    EXPECT_EQ(json["snapshots"][0]["label"], "\xd0\xbc\xd0\xbe\xd0\xb4: report");
    ASSERT_EQ(json["snapshots"][0]["sites"].size(), 1u);
    EXPECT_EQ(json["snapshots"][0]["sites"][0]["file"], "Z:\\\xd0\xbc\xd0\xbe\xd0\xb4\\site.cpp");
}

// A file that cannot be written (Linux's /dev/full through Wine's Z: drive
// fails every write as a full disk does) is a failure of the monitor: its
// exit code and one line on standard error, and the run still streams.
struct FullDiskCase {
    const char* name;
    const char* options;  // the file option, before the run or --from
    bool fromCapture;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }

class MonitorFullDisk : public testing::TestWithParam<FullDiskCase> {};

TEST_P(MonitorFullDisk, ExitsFourAndSaysWhichFile) {
    const FullDiskCase& c = GetParam();
    std::string what = c.fromCapture
                           ? "--from " + Fixture("demo.txt")
                           : Quoted(BesideTest("korvane-monitor-debuggee.exe")) + " messages";
    MonitorResult run = RunMonitor(std::string(c.options) + " " + what);
    ExpectFinished(run);
    EXPECT_EQ(run.exitCode, 4u);
    std::string start = "korvane-monitor: cannot write Z:\\dev\\full: ";
    EXPECT_EQ(run.err.compare(0, start.size(), start), 0) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    if (!c.fromCapture) {
        EXPECT_EQ(run.out.substr(0, 15), "no line endline") << "still streamed";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, MonitorFullDisk,
                         testing::Values(FullDiskCase{"Out", "--out Z:\\dev\\full", false},
                                         FullDiskCase{"Json", "--json Z:\\dev\\full", false},
                                         FullDiskCase{"Html", "--html Z:\\dev\\full", false},
                                         FullDiskCase{"JsonFrom", "--json Z:\\dev\\full", true},
                                         FullDiskCase{"HtmlFrom", "--html Z:\\dev\\full", true}),
                         [](const testing::TestParamInfo<FullDiskCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace korvane::test
