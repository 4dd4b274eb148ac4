// End-to-end tests of korvane-monitor.exe: it runs the test debuggee, and its
// standard output, standard error, --out file and exit code are compared
// with the exact expected bytes.
#include <windows.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "debuggee_texts.h"
#include "monitor_run.h"

namespace korvane::test {
namespace {

std::string Debuggee(const std::string& mode) {
    return Quoted(BesideTest("korvane-monitor-debuggee.exe")) + " " + mode;
}

// The debuggee's decimal pid as it wrote it after `label`, e.g. "pid=".
std::string PidAfter(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    // In "pid=123\n" the label ends at 4 and the first non-digit is at 7, so three characters are
    // taken. If the digits reach the end of the text, npos - at exceeds what is left and substr
    // stops there.
    return text.substr(at, text.find_first_not_of("0123456789", at) - at);
}

// Exit code and standard error differ between tests and stay with the callers. A failed
// ASSERT_TRUE leaves this helper alone; the calling test goes on with the empty result.
void ExpectCleanRun(const MonitorResult& run) {
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.finished) << "the monitor did not end";
    ExpectNoMisuseReport(run.out);
}

std::string BurstText(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += BurstMessage(i);
    return text;
}

// A debuggee mode and the exact standard output it gives; nothing on
// standard error, exit code 0.
struct OutputCase {
    // Becomes the end of the test's name, so it must be unique in the suite and made of letters,
    // digits and underscores.
    const char* name;
    std::string mode;
    std::string out;
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

class MonitorStandardOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(MonitorStandardOutput, IsTheDebuggeesMessages) {
    const OutputCase& c = GetParam();
    MonitorResult run = RunMonitor(Debuggee(c.mode));
    ExpectCleanRun(run);
    // EXPECT_EQ would print both texts; this shows at most the first 400 bytes of what arrived.
    EXPECT_TRUE(run.out == c.out) << run.out.substr(0, 400);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, MonitorStandardOutput,
                         testing::Values(
                             // No line ends added or translated, the empty message adds nothing,
                             // high and control bytes pass unchanged.
                             OutputCase{"CopiesMessagesByteForByte", "messages",
                                        "no line end"
                                        "line\n"
                                        "crlf\r\n"
                                        "two\nlines\n"
                                        "\xe9t\xe9\t\x01\x7f\xff"},
                             OutputCase{"ThousandMessagesInOrder", "burst 1000", BurstText(1000)},
                             OutputCase{"WideMessage", "wide", "wide message\n"},
                             OutputCase{"ArgumentsReachTheDebuggeeIntact",
                                        R"(args plain "with space" "" "q\"uote" )"
                                        R"("tail\\" "back\slash" "two\\\"x" -option)",
                                        "<plain>\n"
                                        "<with space>\n"
                                        "<>\n"
                                        "<q\"uote>\n"
                                        "<tail\\>\n"
                                        "<back\\slash>\n"
                                        "<two\\\"x>\n"
                                        "<-option>\n"}),
                         [](const testing::TestParamInfo<OutputCase>& info) {
                             return info.param.name;
                         });

// Lengths around the 16-bit length field of the debug event: 65,535
// characters are reported as length 0, 70,000 as 4,465.
class MonitorLongMessage : public testing::TestWithParam<size_t> {};

TEST_P(MonitorLongMessage, ArrivesWhole) {
    size_t length = GetParam();
    MonitorResult run = RunMonitor(Debuggee("long " + std::to_string(length)));
    ExpectCleanRun(run);
    std::string expected = LongText(length);
    ASSERT_EQ(run.out.size(), expected.size());
    EXPECT_TRUE(run.out == expected)
        << "the text differs at "
        << std::mismatch(run.out.begin(), run.out.end(), expected.begin()).first - run.out.begin();
}

// The field counts the closing zero and wraps at 65,536. 65,534 characters give 65,535, the
// largest value that fits; 65,535 give 0; 65,536 give 1; 70,000 give 70,001 - 65,536 = 4,465.
// 200,000 wraps three times, to 3,393. A monitor that trusted the field would cut these texts
// short.
INSTANTIATE_TEST_SUITE_P(Lengths, MonitorLongMessage,
                         testing::Values(1, 23999, 65534, 65535, 65536, 70000, 200000));

TEST(MonitorOutput, EachMessageIsWrittenAsItArrives) {
    std::string eventName = "korvane-monitor-test-" + std::to_string(GetCurrentProcessId());
    // A manual-reset event, not yet signalled, created before the monitor starts so that the name
    // exists when the debuggee looks for it. The process id in the name keeps test processes
    // running side by side apart.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(event, nullptr);
    MonitorRun monitor(Debuggee("handshake " + eventName));
    // The debuggee waits until its first message has reached the pipe.
    bool arrived = monitor.WaitForOutput("ready\n", 20000);
    // Set even when "ready" did not arrive: the debuggee can then go on and end, and Finish need
    // not use up its deadline. For the same reason the check of arrived comes after the run.
    SetEvent(event);
    MonitorResult run = monitor.Finish();
    CloseHandle(event);
    EXPECT_TRUE(arrived) << "\"ready\" was not on standard output while the debuggee ran";
    EXPECT_EQ(run.out, "ready\ndone\n");
    EXPECT_EQ(run.exitCode, 0u);
}

TEST(MonitorOptions, OutFileHoldsTheSameBytes) {
    std::string path = TempPath("out.txt");
    {
        // The inner block closes the file before the monitor opens it. Old content left in place,
        // in front or behind, would make the comparison of the file below fail.
        std::ofstream stale(path, std::ios::binary);
        stale << "stale content that must go";
    }
    MonitorResult run = RunMonitor("--out " + Quoted(path) + " " + Debuggee("burst 50"));
    ExpectCleanRun(run);
    std::string expected = BurstText(50);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(ReadFileBytes(path), expected);
    std::remove(path.c_str());
}

TEST(MonitorOptions, OutFileKeepsLongAndBinaryMessages) {
    std::string path = TempPath("long.txt");
    MonitorResult run = RunMonitor("--out " + Quoted(path) + " " + Debuggee("long 70000"));
    ExpectCleanRun(run);
    EXPECT_TRUE(ReadFileBytes(path) == LongText(70000));
    std::remove(path.c_str());
}

TEST(MonitorOptions, PidPrefixesEveryMessage) {
    std::string path = TempPath("pid.txt");
    MonitorResult run = RunMonitor("--pid --out " + Quoted(path) + " " + Debuggee("whoami"));
    ExpectCleanRun(run);
    // The debuggee writes its own pid into its message, which gives a value to hold the prefix
    // against: for pid 1234 the output must be "[1234] pid=1234\n", and the file must hold the
    // same.
    std::string pid = PidAfter(run.out, "pid=");
    ASSERT_FALSE(pid.empty()) << run.out;
    EXPECT_EQ(run.out, "[" + pid + "] pid=" + pid + "\n");
    EXPECT_EQ(ReadFileBytes(path), run.out);
    std::remove(path.c_str());
}

TEST(MonitorOptions, PidPrefixOnEmptyAndUnterminatedMessages) {
    MonitorResult run = RunMonitor("--pid " + Debuggee("messages"));
    ExpectCleanRun(run);
    size_t close = run.out.find("] ");
    ASSERT_NE(close, std::string::npos);
    // These messages carry no pid, so the prefix is taken from the output itself: in "[1234] " the
    // bracket is at 5 and the prefix is 7 characters long. The expected text starts with two
    // prefixes in a row because the first message is empty. "two\nlines\n" gets a single prefix,
    // as prefixes go by message and not by line.
    std::string prefix = run.out.substr(0, close + 2);
    EXPECT_EQ(run.out, prefix + prefix + "no line end" + prefix + "line\n" + prefix + "crlf\r\n" +
                           prefix + "two\nlines\n" + prefix + "\xe9t\xe9\t\x01\x7f\xff");
}

TEST(MonitorChildren, WithoutChildrenOnlyTheProgramIsShown) {
    MonitorResult run = RunMonitor(Debuggee("child"));
    ExpectCleanRun(run);
    std::string parent = PidAfter(run.out, "parent pid=");
    EXPECT_EQ(run.out, "parent pid=" + parent + "\nparent done\n");
    EXPECT_EQ(run.exitCode, 7u);
}

TEST(MonitorChildren, ChildrenShowsTheirMessagesInOrder) {
    MonitorResult run = RunMonitor("--children --pid " + Debuggee("child"));
    ExpectCleanRun(run);
    std::string parent = PidAfter(run.out, "parent pid=");
    std::string child = PidAfter(run.out, "] pid=");
    ASSERT_FALSE(parent.empty()) << run.out;
    ASSERT_FALSE(child.empty()) << run.out;
    EXPECT_NE(parent, child);
    EXPECT_EQ(run.out, "[" + parent + "] parent pid=" + parent + "\n" + "[" + child +
                           "] pid=" + child + "\n" + "[" + parent + "] parent done\n");
    // The program's exit code, not its child's (9).
    EXPECT_EQ(run.exitCode, 7u);
}

// The program ends first and its child writes after it: the monitor goes on
// until the child has ended too.
TEST(MonitorChildren, ChildrenShowsAChildThatOutlivesTheProgramToItsEnd) {
    MonitorResult run = RunMonitor("--children --pid " + Debuggee("orphan 200"));
    ExpectCleanRun(run);
    std::string parent = PidAfter(run.out, "parent pid=");
    ASSERT_FALSE(parent.empty()) << run.out;
    std::string expected =
        "[" + parent + "] parent pid=" + parent + "\n[" + parent + "] parent exits\n";
    size_t childStart = run.out.find("] late 1\n");
    ASSERT_NE(childStart, std::string::npos) << "nothing of the child's: " << run.out;
    std::string child = PidAfter(run.out.substr(0, childStart + 1), "exits\n[");
    ASSERT_FALSE(child.empty()) << run.out;
    EXPECT_NE(child, parent);
    for (int i = 1; i <= 200; ++i) expected += "[" + child + "] late " + std::to_string(i) + "\n";
    expected += "[" + child + "] child done\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.exitCode, 7u) << "the program's exit code, not its child's (9)";
}

// The watch over the debuggees' output that the checked twins rely on.
TEST(MonitorMisuseWatch, FailsOnAMisuseLineOnlyAndPassesTheLeakReportsCleanLines) {
    ExpectNoMisuseReport(
        "korvane: no leaks\n"
        "[12] korvane: 3 blocks, 96 bytes held by the run-time library, not listed\n"
        "korvane:no space\n"
        "text korvane: inside\n");
    EXPECT_NONFATAL_FAILURE(
        ExpectNoMisuseReport("x\n[7] korvane: double delete of 0x00A0B0C0: the block is free\n"),
        "korvane: double delete of 0x00A0B0C0");
    EXPECT_NONFATAL_FAILURE(ExpectNoMisuseReport("korvane: invalid delete of 0x00000010"),
                            "korvane: invalid delete");
    EXPECT_NONFATAL_FAILURE(ExpectNoMisuseReport("korvane: no leaks, but\n"), "no leaks, but");
    EXPECT_NONFATAL_FAILURE(ExpectNoMisuseReport("korvane: 3 blocks, 96 bytes leaked\n"),
                            "96 bytes leaked");
}

class MonitorExitCode : public testing::TestWithParam<DWORD> {};

TEST_P(MonitorExitCode, IsTheDebuggeesOwn) {
    MonitorResult run = RunMonitor(Debuggee("exit " + std::to_string(GetParam())));
    ExpectCleanRun(run);
    EXPECT_EQ(run.exitCode, GetParam());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Codes, MonitorExitCode,
                         testing::Values(0u, 1u, 2u, 3u, 42u, 255u, 256u, 0x7FFFFFFFu,
                                         0xE0000001u));

TEST(MonitorExceptions, FirstChanceExceptionsReachTheDebuggeesHandlers) {
    MonitorResult run = RunMonitor(Debuggee("handled"));
    ExpectCleanRun(run);
    // A debugger sees an exception before the program's handlers do. Had the monitor continued
    // these events as handled, the debuggee's handlers would not have run; that goes for its own
    // breakpoint as well as its own exception code.
    EXPECT_EQ(run.out, "own exception handled 1\nbreakpoint handled 1\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0u);
}

TEST(MonitorExceptions, CrashGivesItsReportAndTheExceptionCode) {
    MonitorResult run = RunMonitor("--pid " + Debuggee("crash"));
    ExpectCleanRun(run);
    std::string pid = PidAfter(run.out, "[");
    ASSERT_FALSE(pid.empty()) << run.out;
    unsigned long function = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str() + run.out.find("crash in "), "crash in 0x%lx", &function),
              1)
        << run.out;
    // Wine itself may add an "err:seh" line of the debuggee's own, unless
    // WINEDEBUG silences it: the monitor's report is looked for among the lines.
    std::string prefix =
        "korvane-monitor: process " + pid +
        " died of exception 0xC0000005 (access violation writing 0x00000000) at 0x";
    size_t start = run.err.find("korvane-monitor: ");
    ASSERT_NE(start, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("korvane-monitor: ", start + 1), std::string::npos) << run.err;
    std::string line = run.err.substr(start, run.err.find('\n', start) + 1 - start);
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    EXPECT_EQ(line.compare(prefix.size() + 8, 11, " in thread "), 0) << line;
    EXPECT_EQ(line.back(), '\n');
    unsigned long address = std::strtoul(line.c_str() + prefix.size(), nullptr, 16);
    // The faulting instruction lies in the function that writes through null.
    EXPECT_GE(address, function);
    EXPECT_LT(address, function + 64);
    EXPECT_EQ(run.exitCode, 0xC0000005u);
}

// A program that a debugger starts gets the system's debug heap unless its
// environment holds _NO_DEBUG_HEAP; the monitor adds it to the rest of the
// environment, keeps a value of the user's own, and --debug-heap leaves it
// out. (Wine has no debug heap: what is checked is the environment.)
struct DebugHeapCase {
    const char* name;
    const wchar_t* userValue;  // _no_debug_heap set before the run, or null
    const char* options;
    const char* expected;  // the debuggee's entries of that name
};

void PrintTo(const DebugHeapCase& c, std::ostream* out) { *out << c.name; }

class MonitorDebugHeap : public testing::TestWithParam<DebugHeapCase> {
protected:
    // The variables are set in the test process itself, from which the monitor inherits them, and
    // would carry over into later tests. TearDown also runs after a failed ASSERT; a null value
    // deletes the variable.
    void TearDown() override {
        SetEnvironmentVariableW(L"_no_debug_heap", nullptr);
        SetEnvironmentVariableW(L"KORVANE_TEST_KEPT", nullptr);
    }
};

TEST_P(MonitorDebugHeap, EnvironmentOfTheProgram) {
    const DebugHeapCase& c = GetParam();
    // An unrelated variable that must survive the monitor's change to the environment. Its value
    // has a letter outside ASCII, spaces and a second equals sign, which a careless copy or split
    // could damage.
    ASSERT_TRUE(SetEnvironmentVariableW(L"KORVANE_TEST_KEPT", L"caf\x00e9 = x"));
    if (c.userValue) {
        // Windows compares variable names without regard to case, so this lower-case spelling is
        // the same variable as _NO_DEBUG_HEAP.
        ASSERT_TRUE(SetEnvironmentVariableW(L"_no_debug_heap", c.userValue));
    }
    MonitorResult run =
        RunMonitor(std::string(c.options) + Debuggee("env _NO_DEBUG_HEAP KORVANE_TEST_KEPT Path"));
    ExpectCleanRun(run);
    EXPECT_EQ(run.exitCode, 0u);
    std::string entries = c.expected;
    EXPECT_EQ(run.out.compare(0, entries.size(), entries), 0) << run.out;
    EXPECT_NE(run.out.find("KORVANE_TEST_KEPT=caf\xe9 = x\n"), std::string::npos) << run.out;
    // "NAME: none" is what the debuggee prints for a variable it does not find, so Path must have
    // been passed on too.
    EXPECT_EQ(run.out.find("Path: none"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorDebugHeap,
    testing::Values(
        DebugHeapCase{"Added", nullptr, "", "_NO_DEBUG_HEAP=1\n"},
        DebugHeapCase{"KeptWithDebugHeap", nullptr, "--debug-heap ", "_NO_DEBUG_HEAP: none\n"},
        DebugHeapCase{"UsersValueKept", L"0", "", "_no_debug_heap=0\n"},
        DebugHeapCase{"UsersValueKeptWithDebugHeap", L"1", "--debug-heap ", "_no_debug_heap=1\n"}),
    [](const testing::TestParamInfo<DebugHeapCase>& info) { return info.param.name; });

struct BadInput {
    const char* arguments;
    DWORD exitCode;
    // Follows "korvane-monitor: " in the message. Just the beginning is compared, so the text
    // after an entry such as "cannot start korvane-no-such-program.exe: " is left open.
    const char* errorStart;
};

class MonitorBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(MonitorBadInput, OneLineOnStandardErrorAndItsExitCode) {
    const BadInput& input = GetParam();
    MonitorResult run = RunMonitor(input.arguments);
    ExpectCleanRun(run);
    EXPECT_EQ(run.exitCode, input.exitCode);
    EXPECT_EQ(run.out, "");
    std::string start = std::string("korvane-monitor: ") + input.errorStart;
    EXPECT_EQ(run.err.compare(0, start.size(), start), 0) << run.err;
    // Needed before the next check: for an empty text, find returns npos and size() - 1 wraps
    // round to the same value, so "exactly one line" would pass with no line at all.
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "exactly one line: " << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorBadInput,
    testing::Values(
        BadInput{"", 2, "usage: korvane-monitor "},
        BadInput{"--bogus prog.exe", 2, "unknown option --bogus"},
        BadInput{"-x prog.exe", 2, "unknown option -x"},
        BadInput{"--out", 2, "--out needs a file name"},
        BadInput{"--pid --children", 2, "no program given"},
        BadInput{"--pid --", 2, "no program given"},
        BadInput{"--debug-heap --json j.json --from cap.txt", 2,
                 "--from takes only --html, --json, --fail-on-leaks and --fail-on-misuse"},
        BadInput{"korvane-no-such-program.exe", 3, "cannot start korvane-no-such-program.exe: "},
        BadInput{"--out Z:\\korvane-no-such-dir\\x\\out.txt prog.exe", 4,
                 "cannot create Z:\\korvane-no-such-dir\\x\\out.txt: "},
        BadInput{"--html", 2, "--html needs a file name"},
        BadInput{"--json", 2, "--json needs a file name"},
        BadInput{"--from", 2, "--from needs a capture file"},
        BadInput{"--from cap.txt", 2,
                 "--from needs --html, --json, --fail-on-leaks or --fail-on-misuse"},
        BadInput{"--fail-on-leaks --from cap.txt", 2, "--fail-on-leaks needs a number of bytes"},
        BadInput{"--fail-on-leaks 1k prog.exe", 2, "--fail-on-leaks needs a number of bytes"},
        BadInput{"--fail-on-leaks 0 --diff a", 2,
                 "--diff takes no other option but --fail-on-growth"},
        BadInput{"--fail-on-leaks 0 --from Z:\\korvane-no-such-capture.txt", 6,
                 "cannot read Z:\\korvane-no-such-capture.txt: "},
        BadInput{"--json j.json --from cap.txt prog.exe", 2, "--from takes no program"},
        BadInput{"--pid --json j.json --from cap.txt", 2,
                 "--from takes only --html, --json, --fail-on-leaks and --fail-on-misuse"},
        BadInput{"--out o.txt --html h.html --from cap.txt", 2,
                 "--from takes only --html, --json, --fail-on-leaks and --fail-on-misuse"},
        BadInput{"--diff", 2, "--diff needs one or two capture files"},
        BadInput{"--diff a b c", 2, "--diff takes at most two capture files"},
        BadInput{"--json j.json --diff a", 2, "--diff takes no other option but --fail-on-growth"},
        BadInput{"--from cap.txt --diff a", 2, "--diff takes no other option but --fail-on-growth"},
        BadInput{"--fail-on-growth 5 prog.exe", 2, "--fail-on-growth needs --diff"},
        BadInput{"--fail-on-growth -1 --diff a", 2, "--fail-on-growth needs a number of bytes"},
        BadInput{"--fail-on-growth --diff a", 2, "--fail-on-growth needs a number of bytes"},
        BadInput{"--diff Z:\\korvane-no-such-capture.txt", 6,
                 "cannot read Z:\\korvane-no-such-capture.txt: "},
        BadInput{"--diff Z:\\ Z:\\korvane-no-such-capture.txt", 6, "cannot read Z:\\: "},
        BadInput{"--json j.json --from Z:\\korvane-no-such-capture.txt", 6,
                 "cannot read Z:\\korvane-no-such-capture.txt: "},
        BadInput{"--json Z:\\korvane-no-such-dir\\x\\r.json prog.exe", 4,
                 "cannot create Z:\\korvane-no-such-dir\\x\\r.json: "},
        BadInput{"--html Z:\\korvane-no-such-dir\\x\\r.html prog.exe", 4,
                 "cannot create Z:\\korvane-no-such-dir\\x\\r.html: "}));

TEST(MonitorUsage, HelpDocumentsOptionsAndExitCodes) {
    MonitorResult run = RunMonitor("--help");
    ExpectCleanRun(run);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.err, "");
    for (const char* part :
         {"usage: korvane-monitor [--out FILE] [--pid] [--children] [--debug-heap]\n"
          "                       [--html FILE] [--json FILE] [--fail-on-leaks N]\n"
          "                       [--fail-on-misuse] [--] PROGRAM [ARGUMENTS...]\n",
          "       korvane-monitor [--html FILE] [--json FILE] [--fail-on-leaks N]\n"
          "                       [--fail-on-misuse] --from CAPTURE\n",
          "       korvane-monitor [--fail-on-growth N] --diff BEFORE [AFTER]\n",
          "--out FILE",
          "--pid",
          "--children",
          "--debug-heap",
          "_NO_DEBUG_HEAP=1",
          "--html FILE",
          "--json FILE",
          "--from CAPTURE",
          "--diff BEFORE [AFTER]",
          "--fail-on-growth N",
          "[PID] ",
          "died of exception 0xCODE (NAME) at 0xADDRESS",
          "could not start: CAUSE",
          "--fail-on-leaks N",
          "broke at allocation number N",
          "--fail-on-misuse",
          "stopped at the first misuse",
          "  1  ",
          "  2  ",
          "  3  ",
          "  4  ",
          "  6  ",
          "  7  "})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace korvane::test
