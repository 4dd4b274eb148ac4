// The crash report of korvane-monitor.exe on real programs that die: one
// that never loads Korvane.dll (korvane-crash-debuggee) and the same built
// against it (korvane-crash-client). Each sends the lines its report must
// name ("expect FUNCTION LINE") and its image base before it dies.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor_run.h"

namespace korvane::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The report: its head line and the lines after it.
struct Report {
    std::string head;
    std::vector<std::string> rest;
};

Report ReportIn(const std::string& err) {
    Report report;
    std::vector<std::string> lines = Lines(err);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, 26, "korvane-monitor: process ") != 0 &&
            lines[i].find(" died of exception ") == std::string::npos)
            continue;
        report.head = lines[i];
        report.rest.assign(lines.begin() + static_cast<long>(i) + 1, lines.end());
        break;
    }
    return report;
}

constexpr char kSource[] = "crash_debuggee.cpp(";

// The frame lines the program announced ("expect FUNCTION LINE", outermost
// first), innermost first, as "crash_debuggee.cpp(LINE): FUNCTION".
std::vector<std::string> ExpectedFrames(const std::string& out) {
    std::vector<std::string> frames;
    for (const std::string& line : Lines(out)) {
        char function[64] = {};
        int number = 0;
        if (std::sscanf(line.c_str(), "expect %63s %d", function, &number) == 2)
            frames.insert(frames.begin(),
                          std::string(kSource) + std::to_string(number) + "): " + function);
    }
    return frames;
}

struct CrashCase {
    const char* name;
    const char* mode;
    uint32_t code;
    const char* named;  // the head line's parenthesis, after the code
    const char* hint;   // the report's last line, or "" for none
    size_t own;         // the first own frame's index
};

struct ProgramCase {
    const char* program;
    CrashCase crash;
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.program << " " << c.crash.name; }

const CrashCase kCrashes[] = {
    {"NullReadTwoCallsDeep", "null", 0xC0000005, "(access violation reading 0x00000004)",
     "the address 0x00000004 is a null pointer plus 4: a member or element was reached through a "
     "null pointer",
     0},
    {"WriteThroughReleasedFill", "released", 0xC0000005, "(access violation writing 0xDDDDDDE5)",
     "the address 0xDDDDDDE5 is near 0xDDDDDDDD, the fill of a released block: a pointer was read "
     "from a block after it was released",
     0},
    {"IntegerDivideByZero", "divide", 0xC0000094, "(integer divide by zero)", "", 0},
    // RaiseException's frame comes first.
    {"MsvcThrow", "msvc", 0xE06D7363, "(unhandled C++ exception (MSVC))", "", 1},
    // The caller's return address is taken from the stack pointer.
    {"CallThroughNull", "callnull", 0xC0000005, "(access violation executing 0x00000000)",
     "the address 0x00000000 is a null pointer", 1},
};

std::vector<ProgramCase> ProgramCases() {
    std::vector<ProgramCase> cases;
    for (const char* program : {"korvane-crash-debuggee.exe", "korvane-crash-client.exe"})
        for (const CrashCase& crash : kCrashes) cases.push_back({program, crash});
    return cases;
}

class MonitorCrash : public testing::TestWithParam<ProgramCase> {};

std::string Hex8(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

TEST_P(MonitorCrash, HeadLineFramesAndHint) {
    const ProgramCase& c = GetParam();
    std::string jsonFile = TempPath("crash.json");
    MonitorResult run = RunMonitor("--json " + Quoted(jsonFile) + " " +
                                   Quoted(BesideTest(c.program)) + " " + c.crash.mode);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.crash.code);
    Report report = ReportIn(run.err);
    ASSERT_FALSE(report.head.empty()) << run.err;
    std::string start = " died of exception " + Hex8(c.crash.code) + " " + c.crash.named + " at 0x";
    ASSERT_NE(report.head.find(start), std::string::npos) << report.head;
    uint32_t at =
        std::strtoul(report.head.c_str() + report.head.find(start) + start.size(), nullptr, 16);
    EXPECT_NE(report.head.find(" in thread "), std::string::npos) << report.head;
    ASSERT_GE(report.rest.size(), 2u) << run.err;
    // The first own frame is on the faulting line, each caller's on its call.
    std::vector<std::string> expected = ExpectedFrames(run.out);
    ASSERT_GE(expected.size(), 2u) << run.out;
    size_t own = 0;
    while (own < report.rest.size() && report.rest[own].find(kSource) == std::string::npos) ++own;
    EXPECT_EQ(own, c.crash.own) << run.err;
    ASSERT_GE(report.rest.size(), own + expected.size()) << run.err;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(report.rest[own + i].substr(report.rest[own + i].rfind('\\') + 1), expected[i])
            << run.err;
    EXPECT_EQ(report.rest[own].compare(0, 6, "    Z:"), 0) << report.rest[own];
    // The stack ends at main: nothing but the hint follows its frame.
    EXPECT_EQ(report.rest.size(), own + expected.size() + (*c.crash.hint ? 1 : 0)) << run.err;

    // The JSON's entry says the same.
    nlohmann::json json = nlohmann::json::parse(ReadFileBytes(jsonFile), nullptr, false);
    DeleteFileA(jsonFile.c_str());
    ASSERT_EQ(json["crashes"].size(), 1u) << json.dump();
    const nlohmann::json& crash = json["crashes"][0];
    EXPECT_EQ(crash["head"], report.head);
    EXPECT_EQ(crash["code"], c.crash.code);
    EXPECT_EQ(crash["at"], at);
    EXPECT_EQ(crash["frames"].size(), report.rest.size() - (*c.crash.hint ? 1 : 0));
    const nlohmann::json& first = crash["frames"][own];
    std::string file = first["file"];
    EXPECT_EQ(file.substr(file.rfind('\\') + 1) + "(" + std::to_string(first["line"].get<int>()) +
                  "): " + first["function"].get<std::string>(),
              expected[0]);
    if (*c.crash.hint)
        EXPECT_EQ(crash["hint"], c.crash.hint);
    else
        EXPECT_TRUE(crash["hint"].is_null());
    if (c.crash.code == 0xC0000005) {
        EXPECT_EQ(crash["name"], "access violation");
        EXPECT_TRUE(crash["access"].is_string());
    } else {
        EXPECT_TRUE(crash["access"].is_null());
    }
    for (const std::string& line : report.rest)
        EXPECT_EQ(line.find("(stack walk stopped"), std::string::npos) << run.err;
    if (*c.crash.hint)
        EXPECT_EQ(report.rest.back(), c.crash.hint) << run.err;
    else
        EXPECT_EQ(report.rest.back().compare(0, 4, "    "), 0) << run.err;
}

INSTANTIATE_TEST_SUITE_P(RealPrograms, MonitorCrash, testing::ValuesIn(ProgramCases()));

// The report's lines after the head, for one mode of the debuggee.
Report CrashOf(const std::string& program, const std::string& mode, MonitorResult& run) {
    run = RunMonitor(Quoted(BesideTest(program)) + " " + mode);
    return ReportIn(run.err);
}

TEST(MonitorCrashWalk, ALoopingFrameChainEndsWithItsLine) {
    MonitorResult run;
    Report report = CrashOf("korvane-crash-debuggee.exe", "loop", run);
    ASSERT_TRUE(run.finished);
    ASSERT_GE(report.rest.size(), 3u) << run.err;
    // The fault, the one record the chain holds, then the loop.
    std::string stopped = "    (stack walk stopped: the frame chain loops back to 0x";
    EXPECT_EQ(report.rest[2].compare(0, stopped.size(), stopped), 0) << run.err;
    EXPECT_EQ(report.rest.size(), 4u) << run.err;  // and the null pointer's hint
}

TEST(MonitorCrashWalk, AFramePointerOutsideTheStackEndsWithItsLine) {
    MonitorResult run;
    Report report = CrashOf("korvane-crash-debuggee.exe", "truncated", run);
    ASSERT_TRUE(run.finished);
    ASSERT_GE(report.rest.size(), 2u) << run.err;
    std::string stopped =
        "    (stack walk stopped: the frame pointer 0x00001230 is outside the stack, 0x";
    EXPECT_EQ(report.rest[1].compare(0, stopped.size(), stopped), 0) << run.err;
}

TEST(MonitorCrashWalk, AStackOverflowKeepsBothEndsAndCountsTheRecursion) {
    for (const char* program : {"korvane-crash-debuggee.exe", "korvane-crash-client.exe"}) {
        MonitorResult run;
        Report report = CrashOf(program, "recurse", run);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0xC00000FDu);
        EXPECT_NE(report.head.find(" died of exception 0xC00000FD (stack overflow) at 0x"),
                  std::string::npos)
            << report.head;
        ASSERT_GE(report.rest.size(), 42u) << run.err;
        EXPECT_EQ(report.rest[32].compare(0, 8, "    ... "), 0) << report.rest[32];
        unsigned left = 0;
        ASSERT_EQ(std::sscanf(report.rest[32].c_str(), "    ... %u frames left out ...", &left), 1);
        EXPECT_GT(left, 1000u);
        // The recursion's frames all return to one call site.
        std::vector<std::string> expected = ExpectedFrames(run.out);
        ASSERT_EQ(expected.size(), 1u) << run.out;
        EXPECT_EQ(report.rest[1].substr(report.rest[1].rfind('\\') + 1), expected[0]) << run.err;
        EXPECT_EQ(report.rest[2], report.rest[31]);
        EXPECT_EQ(report.rest[33], report.rest[2]);
        unsigned calls = 0;
        char function[64] = {};
        ASSERT_EQ(std::sscanf(report.rest[41].c_str(), "    (%63s calls itself %u times)", function,
                              &calls),
                  2)
            << report.rest[41];
        EXPECT_STREQ(function, "Recurse");
        EXPECT_GT(calls, left);
        EXPECT_LT(calls, left + 40);
    }
}

// The faulting thread's stack ends at main, as the checked DLL's stacks
// do; KORVANE_FULL_STACKS=1 in the monitor's environment, which the
// program inherits, keeps the frames below it: the run-time's start-up and
// the system's thread start.
TEST(MonitorCrashWalk, TheStackEndsAtMainUnlessFullStacksIsSet) {
    for (const char* program : {"korvane-crash-debuggee.exe", "korvane-crash-client.exe"}) {
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::string(program) + (full ? ", full stacks" : ""));
            if (full) ASSERT_TRUE(SetEnvironmentVariableA("KORVANE_FULL_STACKS", "1"));
            MonitorResult run;
            Report report = CrashOf(program, "null", run);
            SetEnvironmentVariableA("KORVANE_FULL_STACKS", nullptr);
            ASSERT_TRUE(run.finished);
            std::vector<std::string> frames;
            for (const std::string& line : report.rest)
                if (line.compare(0, 4, "    ") == 0) frames.push_back(line);
            size_t main = 0;
            while (main < frames.size() &&
                   !(frames[main].find(kSource) != std::string::npos && frames[main].size() > 7 &&
                     frames[main].compare(frames[main].size() - 7, 7, "): main") == 0))
                ++main;
            ASSERT_LT(main, frames.size()) << run.err;
            EXPECT_EQ(main, 2u) << run.err;  // Sum < Total < main
            if (!full) {
                EXPECT_EQ(frames.size(), main + 1) << "frames below main\n" << run.err;
                continue;
            }
            ASSERT_GT(frames.size(), main + 1) << "no frame below main\n" << run.err;
            bool threadStart = false;
            for (size_t i = main + 1; i < frames.size(); ++i)
                threadStart =
                    threadStart || frames[i].find("BaseThreadInitThunk") != std::string::npos;
            EXPECT_TRUE(threadStart)
                << "the system's thread start is not among the frames below main\n"
                << run.err;
        }
    }
}

TEST(MonitorCrashHint, AnAddressInThePoolNamesItsChunk) {
    MonitorResult run;
    Report report = CrashOf("korvane-crash-client.exe", "pool", run);
    ASSERT_TRUE(run.finished);
    ASSERT_FALSE(report.rest.empty()) << run.err;
    EXPECT_NE(report.rest.back().find(" is in Korvane's pool, in chunk 0, in a page not committed"),
              std::string::npos)
        << run.err;
}

// libstdc++ of an i686 MinGW program (DWARF-2 unwinding) ends an uncaught
// throw in abort, without a Windows exception: the monitor has nothing to
// report, and the program's own line and exit code 3 are what remain.
TEST(MonitorCrashHint, AMinGWThrowEndsInAbortWithoutAReport) {
    MonitorResult run;
    Report report = CrashOf("korvane-crash-debuggee.exe", "throw", run);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_TRUE(report.head.empty()) << run.err;
    EXPECT_NE(run.err.find("terminate called after throwing an instance of 'std::runtime_error'"),
              std::string::npos)
        << run.err;
}

// Under Wine the loader ends such a program with 53; Windows gives
// 0xC0000135. Either way the code stays the program's.
TEST(MonitorStartFailure, AMissingDllIsNamedWithItsImporter) {
    std::string out = TempPath("absent-out.txt");
    MonitorResult run = RunMonitor("--pid --out " + Quoted(out) + " " +
                                   Quoted(BesideTest("korvane-absent-import.exe")));
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.exitCode == 53u || run.exitCode == 0xC0000135u) << run.exitCode;
    std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    unsigned pid = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "korvane-monitor: process %u could not start:", &pid),
              1);
    EXPECT_EQ(lines[0],
              "korvane-monitor: process " + std::to_string(pid) +
                  " could not start: kv_absent.dll, imported by korvane-absent-import.exe, "
                  "was not found");
    EXPECT_EQ(ReadFileBytes(out), "[" + std::to_string(pid) + "] " + lines[0] + "\n");
    DeleteFileA(out.c_str());
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace korvane::test
