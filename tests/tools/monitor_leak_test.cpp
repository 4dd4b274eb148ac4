// korvane-monitor on the checked DLL's leak report: --fail-on-leaks over a
// run of tests/checked/leak_client.cpp (which leaks 40,304 bytes in 5
// stacks; 2,300,000,000 bytes in its huge case) and over saved captures, the
// --json groups against the report's own lines, and KORVANE_BREAK_ON_ALLOC's
// breakpoint under the monitor.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture_fixtures.h"
#include "monitor_run.h"

namespace korvane::test {
namespace {

using Json = nlohmann::json;

constexpr long long kClientLeakBytes = 40304;

// The leak client runs beside the checked DLL: beside this test when it is
// the checked twin, else in checked\.
std::string LeakClient() {
    std::string beside = BesideTest("leak_client.exe");
    if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) return Quoted(beside);
    return Quoted(BesideTest("checked\\leak_client.exe"));
}

std::string MonitorDebuggee(const std::string& mode) {
    return Quoted(BesideTest("korvane-monitor-debuggee.exe")) + " " + mode;
}

// A variable set for the monitor, and so for its debuggee, while it lives.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        SetEnvironmentVariableA(name, value);
    }
    ~ScopedVariable() { SetEnvironmentVariableA(name_, nullptr); }

private:
    const char* name_;
};

// The leak client's report on, also where the suite's checked twin of this
// test runs with KORVANE_LEAKS=0.
MonitorResult RunWithLeaks(const std::string& arguments) {
    ScopedVariable leaks("KORVANE_LEAKS", "1");
    return RunMonitor(arguments);
}

struct LeakGateCase {
    const char* name;
    std::string arguments;  // after --fail-on-leaks N
    const char* limit;
    DWORD exitCode;
    const char* err;  // the monitor's stderr, "" for none
};

void PrintTo(const LeakGateCase& c, std::ostream* out) { *out << c.name; }

class MonitorFailOnLeaks : public testing::TestWithParam<LeakGateCase> {};

TEST_P(MonitorFailOnLeaks, ExitCodeAndLine) {
    const LeakGateCase& c = GetParam();
    MonitorResult run = RunWithLeaks(std::string("--fail-on-leaks ") + c.limit + " " + c.arguments);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.err, c.err);
}

const char kOver0[] = "korvane-monitor: --fail-on-leaks: 40304 bytes leaked, more than 0\n";
const char kOverOne[] = "korvane-monitor: --fail-on-leaks: 40304 bytes leaked, more than 40303\n";
const char kOverHuge[] = "korvane-monitor: --fail-on-leaks: 2300000000 bytes leaked, more than 0\n";
const char kNoReport[] =
    "korvane-monitor: --fail-on-leaks: no leak report arrived (the checked Korvane.dll writes it "
    "at a normal exit)\n";

INSTANTIATE_TEST_SUITE_P(
    Limits, MonitorFailOnLeaks,
    testing::Values(
        LeakGateCase{"RunOver", LeakClient(), "0", 1, kOver0},
        LeakGateCase{"RunJustOver", LeakClient(), "40303", 1, kOverOne},
        LeakGateCase{"RunAt", LeakClient(), "40304", 0, ""},
        LeakGateCase{"RunUnder", LeakClient(), "1000000", 0, ""},
        LeakGateCase{"FromOver", "--from " + Quoted(FixturePath("leaks.txt")), "40303", 1,
                     kOverOne},
        LeakGateCase{"FromAt", "--from " + Quoted(FixturePath("leaks-pid.txt")), "40304", 0, ""},
        // Both processes' reports count: 4294967295 + 8 bytes, past 4 GiB.
        LeakGateCase{"FromTwoProcesses", "--from " + Quoted(FixturePath("leaks-faults.txt")),
                     "4294967303", 0, ""},
        LeakGateCase{"FromTwoProcessesOver", "--from " + Quoted(FixturePath("leaks-faults.txt")),
                     "4294967302", 1,
                     "korvane-monitor: --fail-on-leaks: 4294967303 bytes leaked, more than "
                     "4294967302\n"},
        // Past 2 GiB (a large-address-aware program): a leak, not "no report".
        LeakGateCase{"RunPastTwoGiB", LeakClient() + " huge", "0", 1, kOverHuge},
        LeakGateCase{"RunPastTwoGiBAt", LeakClient() + " huge", "2300000000", 0, ""},
        LeakGateCase{"FromPastTwoGiB", "--from " + Quoted(FixturePath("leaks-huge.txt")), "0", 1,
                     kOverHuge},
        // An older DLL's signed figures: 160 + 2300000000 bytes.
        LeakGateCase{"FromAnOlderDll", "--from " + Quoted(FixturePath("leaks-older.txt")),
                     "2300000159", 1,
                     "korvane-monitor: --fail-on-leaks: 2300000160 bytes leaked, more than "
                     "2300000159\n"},
        // No leak report at all: the gate saw nothing, which is no pass...
        LeakGateCase{"FromWithoutReport", "--from " + Quoted(FixturePath("demo.txt")), "0", 7,
                     kNoReport},
        LeakGateCase{"RunWithoutReport", MonitorDebuggee("exit 0"), "0", 7, kNoReport},
        // ...but a program's own failure stays its code.
        LeakGateCase{"RunWithoutReportFailing", MonitorDebuggee("exit 3"), "0", 3, kNoReport}),
    [](const testing::TestParamInfo<LeakGateCase>& info) { return info.param.name; });

TEST(MonitorFailOnLeaks, WithoutItTheExitCodeIsTheProgramsAndTheReportStreams) {
    MonitorResult run = RunWithLeaks(LeakClient());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("korvane: leaks: 8 blocks, 40304 bytes, 5 call stacks\n"),
              std::string::npos)
        << run.out;
}

// The report's lines, read here with patterns of their own, in the JSON's
// shape.
Json GroupsOfTheReport(const std::string& out) {
    static const std::regex group(
        "korvane: leak ([0-9]+) of [0-9]+: ([0-9]+) blocks, ([0-9]+) bytes, allocation "
        "(?:number ([0-9]+)|numbers ([0-9]+) to ([0-9]+)), thread ([0-9]+)");
    static const std::regex frame("    (.*)\\(([0-9]+)\\): (.*)");
    // A frame without a source line: its module, or none ("?").
    static const std::regex moduleFrame("    ([^:]*)\\+0x([0-9A-F]{1,8}): (.*)");
    static const std::regex data("    data at 0x([0-9A-F]{8}):((?: [0-9A-F]{2})*)(?:  (.*))?");
    Json groups = Json::array();
    std::istringstream lines(out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, group)) {
            bool one = m[4].matched;
            groups.push_back({{"index", std::stoll(m[1])},
                              {"blocks", std::stoll(m[2])},
                              {"bytes", std::stoll(m[3])},
                              {"firstNumber", std::stoll(one ? m[4] : m[5])},
                              {"lastNumber", std::stoll(one ? m[4] : m[6])},
                              {"thread", std::stoll(m[7])},
                              {"walked", true},
                              {"frames", Json::array()}});
        } else if (!groups.empty() && std::regex_match(line, m, data)) {
            Json bytes = Json::array();
            std::istringstream hex(m[2].str());
            for (std::string byte; hex >> byte;) bytes.push_back(std::stoi(byte, nullptr, 16));
            groups.back()["data"] = {
                {"address", std::stoul(m[1], nullptr, 16)}, {"bytes", bytes}, {"text", m[3].str()}};
        } else if (!groups.empty() && std::regex_match(line, m, frame)) {
            groups.back()["frames"].push_back(
                {{"file", m[1].str()}, {"line", std::stoi(m[2])}, {"function", m[3].str()}});
        } else if (!groups.empty() && std::regex_match(line, m, moduleFrame)) {
            const unsigned long offset = std::stoul(m[2], nullptr, 16);
            if (m[1] == "?")
                groups.back()["frames"].push_back({{"address", offset}, {"function", m[3].str()}});
            else
                groups.back()["frames"].push_back(
                    {{"module", m[1].str()}, {"offset", offset}, {"function", m[3].str()}});
        }
    }
    return groups;
}

struct JsonCase {
    const char* name;
    const char* mode;  // leak_client's argument
    long long blocks, bytes, callStacks;
};

void PrintTo(const JsonCase& c, std::ostream* out) { *out << c.name; }

class MonitorLeakJson : public testing::TestWithParam<JsonCase> {};

// The leak client's plain leaks; its one-line case, whose two lines reach
// operator new through six call instructions; its huge case, past 2 GiB.
TEST_P(MonitorLeakJson, GroupsEqualTheReportsLines) {
    const JsonCase& c = GetParam();
    std::string json = TempPath("leaks.json");
    MonitorResult run = RunWithLeaks("--json " + Quoted(json) + " " + LeakClient() + " " + c.mode);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    Json parsed = Json::parse(ReadFileBytes(json));
    ASSERT_EQ(parsed["leaks"].size(), 1u);
    const Json& report = parsed["leaks"][0];
    EXPECT_EQ(report["complete"], true);
    EXPECT_EQ(report["blocks"], c.blocks);
    EXPECT_EQ(report["bytes"], c.bytes);
    EXPECT_EQ(report["callStacks"], c.callStacks);
    Json expected = GroupsOfTheReport(run.out);
    ASSERT_EQ(expected.size(), static_cast<size_t>(c.callStacks)) << run.out;
    EXPECT_EQ(report["groups"], expected);
    EXPECT_TRUE(report["runtime"].is_null());
    EXPECT_TRUE(report["timeMs"].is_number());
    EXPECT_TRUE(report["pid"].is_number());
    DeleteFileA(json.c_str());
}

INSTANTIATE_TEST_SUITE_P(Runs, MonitorLeakJson,
                         testing::Values(JsonCase{"Plain", "", 8, kClientLeakBytes, 5},
                                         JsonCase{"OneLine", "one-line", 6, 160, 2},
                                         JsonCase{"PastTwoGiB", "huge", 2300, 2300000000LL, 1}),
                         [](const testing::TestParamInfo<JsonCase>& info) {
                             return info.param.name;
                         });

struct BreakCase {
    const char* number;
    const char* announced;  // "allocation number N (S bytes)"
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.announced; }

class MonitorBreakOnAlloc : public testing::TestWithParam<BreakCase> {};

// KORVANE_BREAK_ON_ALLOC set for the monitor reaches its debuggee: the
// array on the main thread, and the block of the program's other thread.
// The numbers are those of operator new's blocks alone: the static
// run-time's own mallocs (winpthreads under std::thread) would take some.
TEST_P(MonitorBreakOnAlloc, OneLineOnStderrAndTheProgramFinishes) {
    ScopedVariable setting("KORVANE_BREAK_ON_ALLOC", GetParam().number);
    ScopedVariable newOnly("KORVANE_WATCH_MALLOC", "0");
    MonitorResult run = RunWithLeaks("--pid " + LeakClient());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0u) << "the program's own exit code: " << run.err;
    std::string announced = GetParam().announced;
    EXPECT_NE(run.out.find("] korvane: " + announced + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("] korvane: leaks: 8 blocks, 40304 bytes, 5 call stacks\n"),
              std::string::npos)
        << "the program ran on to its exit: " << run.out;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(run.err, m,
                         std::regex("korvane-monitor: process ([0-9]+) broke at " +
                                    std::regex_replace(announced, std::regex("[()]"), "\\$&") +
                                    " \\(KORVANE_BREAK_ON_ALLOC\\); continued\n")))
        << run.err;
    EXPECT_EQ(run.out.compare(0, m[1].length() + 2, "[" + m[1].str() + "]"), 0)
        << "the line names the program's process: " << run.out.substr(0, 20);
}

INSTANTIATE_TEST_SUITE_P(Numbers, MonitorBreakOnAlloc,
                         testing::Values(BreakCase{"6", "allocation number 6 (40 bytes)"},
                                         BreakCase{"9", "allocation number 9 (24 bytes)"}));

}  // namespace
}  // namespace korvane::test
