// Unit tests of the monitor's parts: argument quoting, option parsing,
// reading a debug string (from this process's own memory), the debuggee's
// environment, text encodings, the gate of the run's report files and the
// console handler, and the output files that replace their targets.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/capture_recorder.h"
#include "monitor/command_line.h"
#include "monitor/console_events.h"
#include "monitor/debug_loop.h"
#include "monitor/debug_string.h"
#include "monitor/environment.h"
#include "monitor/message_sink.h"
#include "monitor/misuse_gate.h"
#include "monitor/options.h"
#include "monitor/output_files.h"
#include "monitor/report_files.h"
#include "monitor/report_gate.h"
#include "monitor/text_encoding.h"

namespace korvane::monitor {
namespace {

struct QuoteCase {
    const wchar_t* argument;
    const wchar_t* quoted;
};

class QuoteArgumentTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgumentTest, Quotes) {
    EXPECT_EQ(QuoteArgument(GetParam().argument), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteArgumentTest,
    testing::Values(QuoteCase{L"plain", L"plain"}, QuoteCase{L"", L"\"\""},
                    QuoteCase{L"a b", L"\"a b\""}, QuoteCase{L"tab\there", L"\"tab\there\""},
                    QuoteCase{L"back\\slash", L"back\\slash"},
                    QuoteCase{L"trailing\\", L"trailing\\"},
                    QuoteCase{L"q\"uote", L"\"q\\\"uote\""},
                    QuoteCase{L"space and trailing\\", L"\"space and trailing\\\\\""},
                    QuoteCase{L"two\\\\\"q", L"\"two\\\\\\\\\\\"q\""},
                    QuoteCase{L"mid\\\\dle x", L"\"mid\\\\dle x\""}));

TEST(BuildCommandLineTest, SystemParserGivesTheArgumentsBack) {
    std::vector<std::wstring> command = {L"C:\\Program Files\\app.exe",
                                         L"",
                                         L"a b",
                                         L"\"",
                                         L"\\",
                                         L"\\\\",
                                         L"x\\\"y",
                                         L"end\\ ",
                                         L"\t",
                                         L"--pid",
                                         L"\"quoted\"",
                                         L"caf\x00e9"};
    std::wstring line = BuildCommandLine(command);
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::wstring> back(parsed, parsed + count);
    LocalFree(parsed);
    EXPECT_EQ(back, command);
}

TEST(BuildCommandLineTest, SeparatesWithSingleSpaces) {
    EXPECT_EQ(BuildCommandLine({L"prog.exe", L"a", L"b c"}), L"prog.exe a \"b c\"");
}

struct OptionsCase {
    std::vector<std::wstring> arguments;
    bool ok;
    std::wstring outFile;
    bool pidPrefix;
    bool followChildren;
    std::vector<std::wstring> command;
};

class ParseOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(ParseOptionsTest, Parses) {
    const OptionsCase& expected = GetParam();
    ParsedOptions parsed = ParseOptions(expected.arguments);
    ASSERT_EQ(parsed.ok, expected.ok) << parsed.error;
    if (!parsed.ok) {
        EXPECT_FALSE(parsed.error.empty());
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
        return;
    }
    EXPECT_EQ(parsed.options.outFile, expected.outFile);
    EXPECT_EQ(parsed.options.pidPrefix, expected.pidPrefix);
    EXPECT_EQ(parsed.options.followChildren, expected.followChildren);
    EXPECT_EQ(parsed.options.command, expected.command);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptionsTest,
    testing::Values(
        OptionsCase{{L"p.exe"}, true, L"", false, false, {L"p.exe"}},
        OptionsCase{{L"--pid", L"--children", L"--out", L"f.txt", L"p.exe", L"--pid", L"x"},
                    true,
                    L"f.txt",
                    true,
                    true,
                    {L"p.exe", L"--pid", L"x"}},
        // The options end at the program, and at "--".
        OptionsCase{
            {L"p.exe", L"--out", L"f"}, true, L"", false, false, {L"p.exe", L"--out", L"f"}},
        OptionsCase{{L"--", L"--pid"}, true, L"", false, false, {L"--pid"}},
        OptionsCase{{L"-", L"a"}, true, L"", false, false, {L"-", L"a"}},
        OptionsCase{{L"--out", L"--pid", L"p.exe"}, true, L"--pid", false, false, {L"p.exe"}},
        OptionsCase{{}, false, L"", false, false, {}},
        OptionsCase{{L"--pid"}, false, L"", false, false, {}},
        OptionsCase{{L"--out"}, false, L"", false, false, {}},
        OptionsCase{{L"--out", L"", L"p.exe"}, false, L"", false, false, {}},
        OptionsCase{{L"--Pid", L"p.exe"}, false, L"", false, false, {}},
        OptionsCase{{L"--pid", L"--"}, false, L"", false, false, {}}));

struct ModeCase {
    std::vector<std::wstring> arguments;
    MonitorMode mode;
    std::wstring htmlFile, jsonFile, fromFile;
    std::vector<std::wstring> diffFiles;
    std::optional<int64_t> failOnGrowth;
    std::vector<std::wstring> command;
};

class ParseModesTest : public testing::TestWithParam<ModeCase> {};

TEST_P(ParseModesTest, Parses) {
    const ModeCase& expected = GetParam();
    ParsedOptions parsed = ParseOptions(expected.arguments);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.mode, expected.mode);
    EXPECT_EQ(parsed.options.htmlFile, expected.htmlFile);
    EXPECT_EQ(parsed.options.jsonFile, expected.jsonFile);
    EXPECT_EQ(parsed.options.fromFile, expected.fromFile);
    EXPECT_EQ(parsed.options.diffFiles, expected.diffFiles);
    EXPECT_EQ(parsed.options.failOnGrowth, expected.failOnGrowth);
    EXPECT_EQ(parsed.options.command, expected.command);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseModesTest,
    testing::Values(
        ModeCase{{L"--html", L"r.html", L"--json", L"r.json", L"--out", L"o", L"p.exe", L"--diff"},
                 MonitorMode::Run,
                 L"r.html",
                 L"r.json",
                 L"",
                 {},
                 std::nullopt,
                 {L"p.exe", L"--diff"}},
        ModeCase{{L"--json", L"r.json", L"--from", L"cap.txt"},
                 MonitorMode::Render,
                 L"",
                 L"r.json",
                 L"cap.txt",
                 {},
                 std::nullopt,
                 {}},
        ModeCase{{L"--from", L"cap.txt", L"--html", L"r.html", L"--"},
                 MonitorMode::Render,
                 L"r.html",
                 L"",
                 L"cap.txt",
                 {},
                 std::nullopt,
                 {}},
        ModeCase{
            {L"--diff", L"a.txt"}, MonitorMode::Diff, L"", L"", L"", {L"a.txt"}, std::nullopt, {}},
        // The files may look like options: --diff takes the rest.
        ModeCase{{L"--fail-on-growth", L"0", L"--diff", L"--pid", L"b"},
                 MonitorMode::Diff,
                 L"",
                 L"",
                 L"",
                 {L"--pid", L"b"},
                 0,
                 {}},
        ModeCase{{L"--fail-on-growth", L"999999999999999999", L"--diff", L"a"},
                 MonitorMode::Diff,
                 L"",
                 L"",
                 L"",
                 {L"a"},
                 999999999999999999LL,
                 {}}));

TEST(ParseOptionsTest, HelpStopsParsing) {
    ParsedOptions parsed = ParseOptions({L"--help", L"--bogus"});
    EXPECT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.options.showHelp);
}

TEST(ParseOptionsTest, NamesTheUnknownOption) {
    EXPECT_EQ(ParseOptions({L"--bogus", L"p.exe"}).error, "unknown option --bogus");
}

// An event as the system reports it for text at `address` with `length`
// characters including the zero.
OUTPUT_DEBUG_STRING_INFO Event(const void* address, size_t length, bool unicode) {
    OUTPUT_DEBUG_STRING_INFO info = {};
    info.lpDebugStringData = static_cast<char*>(const_cast<void*>(address));
    info.fUnicode = unicode;
    info.nDebugStringLength = static_cast<WORD>(length);  // cut as the system cuts it
    return info;
}

class ReadDebugStringLength : public testing::TestWithParam<size_t> {};

TEST_P(ReadDebugStringLength, NarrowTextComesWhole) {
    std::string text(GetParam(), 'x');
    for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(ReadDebugString(GetCurrentProcess(), Event(text.c_str(), text.size() + 1, false)) ==
                text);
}

TEST_P(ReadDebugStringLength, WideTextComesWholeAsUtf8) {
    std::wstring text(GetParam(), L'\x00e9');
    std::string utf8;
    for (size_t i = 0; i < text.size(); ++i) utf8 += "\xc3\xa9";
    EXPECT_TRUE(ReadDebugString(GetCurrentProcess(), Event(text.c_str(), text.size() + 1, true)) ==
                utf8);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReadDebugStringLength,
                         testing::Values(0, 1, 23999, 65534, 65535, 65536, 70000, 131071, 300000));

TEST(ReadDebugStringTest, WideTextIsConvertedToUtf8) {
    const wchar_t text[] = L"a\x00e9\x20ac\xd83d\xde00\n";
    EXPECT_EQ(ReadDebugString(GetCurrentProcess(), Event(text, 7, true)),
              "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n");
}

TEST(ReadDebugStringTest, LengthWithoutZeroTakesTheReportedCharacters) {
    // A hand-made event whose length leaves out the zero: no wrap explains
    // it, so the reported characters are taken as they are.
    const char text[] = "abcdef";
    EXPECT_EQ(ReadDebugString(GetCurrentProcess(), Event(text, 3, false)), "abc");
}

// Wine's ReadProcessMemory reads reserved, released and no-access pages of
// the address space without failing, so only memory that is not mapped at
// all (the null page) makes a read fail here.
TEST(ReadDebugStringTest, UnreadableTextGivesNothing) {
    const void* unmapped = reinterpret_cast<const void*>(0x10);
    EXPECT_EQ(ReadDebugString(GetCurrentProcess(), Event(unmapped, 5, false)), "");
    EXPECT_EQ(ReadDebugString(GetCurrentProcess(), Event(unmapped, 5, true)), "");
    // A wrapped length (0) cannot be followed either.
    EXPECT_EQ(ReadDebugString(GetCurrentProcess(), Event(unmapped, 65536, false)), "");
}

TEST(MessageSinkTest, PidPrefixFormat) {
    MessageSink plain(INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false);
    MessageSink prefixed(INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, true);
    EXPECT_EQ(plain.Format(1234, "text"), "text");
    EXPECT_EQ(prefixed.Format(1234, "text"), "[1234] text");
    EXPECT_EQ(prefixed.Format(4294967295u, ""), "[4294967295] ");
}

struct AddVariableCase {
    const char* name;
    Environment before;
    bool added;
    Environment after;
};

void PrintTo(const AddVariableCase& c, std::ostream* out) { *out << c.name; }

class AddVariableTest : public testing::TestWithParam<AddVariableCase> {};

TEST_P(AddVariableTest, AddsInSortedPlaceUnlessNamed) {
    Environment environment = GetParam().before;
    EXPECT_EQ(AddVariable(environment, L"_NO_DEBUG_HEAP", L"1"), GetParam().added);
    EXPECT_EQ(environment, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddVariableTest,
    testing::Values(AddVariableCase{"Empty", {}, true, {L"_NO_DEBUG_HEAP=1"}},
                    // Upper-case letters sort before "_", "`" and "~" after it; the
                    // hidden per-drive entries come first.
                    AddVariableCase{"SortedPlace",
                                    {L"=C:=C:\\w", L"Path=C:\\x", L"zz=1", L"`q=2", L"~t=3"},
                                    true,
                                    {L"=C:=C:\\w", L"Path=C:\\x", L"zz=1", L"_NO_DEBUG_HEAP=1",
                                     L"`q=2", L"~t=3"}},
                    AddVariableCase{"UsersValueInAnyCase",
                                    {L"A=1", L"_no_Debug_Heap=0"},
                                    false,
                                    {L"A=1", L"_no_Debug_Heap=0"}},
                    AddVariableCase{"UsersValueInAnUnsortedBlock",
                                    {L"~t=3", L"_NO_DEBUG_HEAP=", L"A=1"},
                                    false,
                                    {L"~t=3", L"_NO_DEBUG_HEAP=", L"A=1"}},
                    AddVariableCase{"LongerNameIsAnother",
                                    {L"_NO_DEBUG_HEAPS=1"},
                                    true,
                                    {L"_NO_DEBUG_HEAP=1", L"_NO_DEBUG_HEAPS=1"}},
                    AddVariableCase{"ValueHoldingTheName",
                                    {L"X=_NO_DEBUG_HEAP=0"},
                                    true,
                                    {L"X=_NO_DEBUG_HEAP=0", L"_NO_DEBUG_HEAP=1"}}),
    [](const testing::TestParamInfo<AddVariableCase>& info) { return info.param.name; });

TEST(EnvironmentTest, BlockIsZeroTerminatedStringsAndAZero) {
    EXPECT_EQ(EnvironmentBlock({L"A=1", L"B=x y"}),
              (std::vector<wchar_t>{L'A', L'=', L'1', 0, L'B', L'=', L'x', L' ', L'y', 0, 0}));
    EXPECT_EQ(EnvironmentBlock({}), (std::vector<wchar_t>{0, 0}));
}

TEST(EnvironmentTest, CurrentEnvironmentHoldsThisProcesssVariables) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KORVANE_UNIT_VAR", L"a=b \x00e9"));
    Environment environment = CurrentEnvironment();
    SetEnvironmentVariableW(L"KORVANE_UNIT_VAR", nullptr);
    EXPECT_NE(std::find(environment.begin(), environment.end(), L"KORVANE_UNIT_VAR=a=b \x00e9"),
              environment.end());
}

// Wine's default ANSI code page for an English prefix is 1252, as here.
TEST(TextEncodingTest, AnsiCodePageTextBecomesUtf8) {
    ASSERT_EQ(GetACP(), 1252u) << "the expected bytes below are those of code page 1252";
    EXPECT_EQ(AnsiToUtf8("Z:\\caf\xe9\\x.cpp"), "Z:\\caf\xc3\xa9\\x.cpp");
    EXPECT_EQ(AnsiToUtf8("\x80 \x9f \xff"), "\xe2\x82\xac \xc5\xb8 \xc3\xbf");
    EXPECT_EQ(AnsiToUtf8(std::string("a\0b\t\r\n", 6)), std::string("a\0b\t\r\n", 6));
    EXPECT_EQ(AnsiToUtf8(""), "");
}

struct Utf8Case {
    const char* bytes;
    bool valid;
};

class IsUtf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(IsUtf8Test, TellsWellFormedUtf8) { EXPECT_EQ(IsUtf8(GetParam().bytes), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Cases, IsUtf8Test,
    testing::Values(Utf8Case{"", true}, Utf8Case{"plain\n", true},
                    Utf8Case{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
                    Utf8Case{"\xef\xbf\xbf \xf4\x8f\xbf\xbf", true}, Utf8Case{"caf\xe9", false},
                    Utf8Case{"caf\xe9t\xe9", false}, Utf8Case{"\xc3", false},  // cut short
                    Utf8Case{"\xc0\xaf", false},                               // overlong
                    Utf8Case{"\xe0\x80\xaf", false},                           // overlong
                    Utf8Case{"\xed\xa0\x80", false},                           // a surrogate
                    Utf8Case{"\xf4\x90\x80\x80", false},                       // past U+10FFFF
                    Utf8Case{"\xe2\x82\x41", false},  // a continuation missing
                    Utf8Case{"\x80", false}));

TEST(TextEncodingTest, CaptureLinesThatAreNotUtf8AreAnsi) {
    EXPECT_EQ(CaptureLineToUtf8("caf\xc3\xa9\n"), "caf\xc3\xa9\n") << "sent wide: as it is";
    EXPECT_EQ(CaptureLineToUtf8("caf\xe9\n"), "caf\xc3\xa9\n");
}

// A writer that counts its calls and can be held in the middle of one, so a
// test knows that one is in progress.
class HeldWriter {
public:
    HeldWriter()
        : inside_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~HeldWriter() {
        CloseHandle(inside_);
        CloseHandle(release_);
    }
    std::function<void()> Function() {
        return [this] {
            ++writes;
            writing = true;
            SetEvent(inside_);
            WaitForSingleObject(release_, INFINITE);
            writing = false;
        };
    }
    void WaitUntilInside() { WaitForSingleObject(inside_, INFINITE); }
    void Release() { SetEvent(release_); }

    std::atomic<int> writes{0};
    std::atomic<bool> writing{false};

private:
    HANDLE inside_, release_;
};

TEST(ReportGateTest, HandlerAfterTheEndDoesNothing) {
    ReportGate gate;
    HeldWriter writer;
    writer.Release();
    gate.Open(writer.Function());
    EXPECT_TRUE(gate.Close());
    // The run's objects are gone now: a console handler must not reach them.
    EXPECT_FALSE(gate.WriteNow());
    EXPECT_EQ(writer.writes, 1);
}

TEST(ReportGateTest, EndAfterAHandlerWroteDoesNotWriteAgain) {
    // The system ends the process once the handler returns: a second write
    // from the run's end would be cut short in the middle.
    ReportGate gate;
    HeldWriter writer;
    writer.Release();
    gate.Open(writer.Function());
    EXPECT_TRUE(gate.WriteNow());
    EXPECT_FALSE(gate.WriteNow());
    EXPECT_FALSE(gate.Close());
    EXPECT_EQ(writer.writes, 1);
}

// Whichever of the handler and the run's end comes second waits for the
// first one's write: the end so that the objects outlive the handler's
// write, the handler so that the process is not ended mid-write.
class ReportGateRace : public testing::TestWithParam<bool> {};

TEST_P(ReportGateRace, SecondWaitsForTheFirstsWrite) {
    bool handlerFirst = GetParam();
    ReportGate gate;
    HeldWriter writer;
    gate.Open(writer.Function());
    auto handler = [&gate] { return gate.WriteNow(); };
    auto end = [&gate] { return gate.Close(); };
    std::atomic<bool> firstWrote{false};
    std::thread first([&] { firstWrote = handlerFirst ? handler() : end(); });
    writer.WaitUntilInside();
    bool secondWrote = true;
    bool writingWhenSecondReturned = true;
    HANDLE secondStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread second([&] {
        SetEvent(secondStarted);
        secondWrote = handlerFirst ? end() : handler();
        writingWhenSecondReturned = writer.writing;
    });
    WaitForSingleObject(secondStarted, INFINITE);
    writer.Release();
    first.join();
    second.join();
    CloseHandle(secondStarted);
    EXPECT_TRUE(firstWrote);
    EXPECT_FALSE(secondWrote);
    EXPECT_FALSE(writingWhenSecondReturned);
    EXPECT_EQ(writer.writes, 1);
    EXPECT_FALSE(gate.WriteNow()) << "the gate is shut after both";
}

INSTANTIATE_TEST_SUITE_P(Orders, ReportGateRace, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "HandlerFirst" : "EndFirst";
                         });

// Ctrl+C and Ctrl+Break are the debuggee's to answer: the monitor stays,
// and its reports wait for the run's end.
class ConsoleInterrupt : public testing::TestWithParam<DWORD> {};

TEST_P(ConsoleInterrupt, KeepsTheMonitorAndLeavesTheReportsToTheEnd) {
    ReportGate gate;
    HeldWriter writer;
    writer.Release();
    gate.Open(writer.Function());
    EXPECT_EQ(OnConsoleEvent(GetParam(), gate), TRUE);
    EXPECT_EQ(writer.writes, 0);
    EXPECT_TRUE(gate.Close()) << "the run's end writes them";
    EXPECT_EQ(writer.writes, 1);
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleInterrupt, testing::Values(CTRL_C_EVENT, CTRL_BREAK_EVENT),
                         [](const testing::TestParamInfo<DWORD>& info) {
                             return info.param == CTRL_C_EVENT ? "CtrlC" : "CtrlBreak";
                         });

std::string FileText(const std::wstring& path) {
    std::ifstream file(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The console going away (closed, logoff, shutdown): the system ends the
// monitor after the handler returns, so the files hold the run so far by
// then.
class ConsoleClose : public testing::TestWithParam<DWORD> {};

TEST_P(ConsoleClose, WritesTheReportFilesAndLetsTheMonitorEnd) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    std::wstring json = std::wstring(folder) + L"korvane-console-" +
                        std::to_wstring(GetCurrentProcessId()) + L".json";
    {
        ReportFiles files(L"", json);
        std::wstring failedFile;
        DWORD error = 0;
        ASSERT_TRUE(files.Create(failedFile, error)) << error;
        CaptureRecorder recorder("run");
        recorder.Record(42, "seen before the close\n", TextEncoding::Utf8);
        ReportGate gate;
        gate.Open([&] { files.Write(recorder.Collected()); });
        EXPECT_EQ(FileText(json), "") << "nothing is written before the event";
        EXPECT_EQ(OnConsoleEvent(GetParam(), gate), FALSE);
        std::string written = FileText(json);
        EXPECT_NE(written.find("\"seen before the close\\n\""), std::string::npos) << written;
        EXPECT_FALSE(gate.Close()) << "written once, by the handler";
    }
    DeleteFileW(json.c_str());
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleClose,
                         testing::Values(CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT),
                         [](const testing::TestParamInfo<DWORD>& info) {
                             return info.param == CTRL_CLOSE_EVENT    ? "Close"
                                    : info.param == CTRL_LOGOFF_EVENT ? "Logoff"
                                                                      : "Shutdown";
                         });

// Handlers run last-installed first, on a thread the system starts for the
// event; when none answers TRUE the system ends the process.
HANDLE eventArrived = nullptr;
HANDLE eventThread = nullptr;
std::atomic<bool> passedOn{false};

BOOL WINAPI NoteTheEventThread(DWORD) {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &eventThread,
                    SYNCHRONIZE, FALSE, 0);
    SetEvent(eventArrived);
    return FALSE;
}

BOOL WINAPI CatchWhatWasPassedOn(DWORD) {
    passedOn = true;
    return TRUE;  // keeps the test process alive to report it
}

// An output file in the temporary folder, holding "old" before each test.
class ReplacedFileTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t folder[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        target = std::wstring(folder) + L"korvane-replaced-" +
                 std::to_wstring(GetCurrentProcessId()) + L".txt";
        std::ofstream(target.c_str(), std::ios::binary) << "old";
    }
    void TearDown() override { DeleteFileW(target.c_str()); }
    static void Write(ReplacedFile& file, const std::string& bytes) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file.Handle(), bytes.data(), static_cast<DWORD>(bytes.size()),
                              &written, nullptr));
    }

    std::wstring target;
};

TEST_F(ReplacedFileTest, TheTargetKeepsItsBytesUntilTheCommit) {
    ReplacedFile file;
    ASSERT_EQ(file.Open(target), 0u);
    Write(file, "new");
    EXPECT_EQ(FileText(target), "old");
    EXPECT_EQ(file.Commit(), 0u);
    EXPECT_EQ(FileText(target), "new");
}

TEST_F(ReplacedFileTest, AbandonedOrDestroyedLeavesTheTargetAsItWas) {
    {
        ReplacedFile file;
        ASSERT_EQ(file.Open(target), 0u);
        Write(file, "lost");
        file.Abandon();
        ASSERT_EQ(file.Open(target), 0u);
        Write(file, "lost too");
    }
    EXPECT_EQ(FileText(target), "old");
}

TEST_F(ReplacedFileTest, PutInPlaceWhileOpenKeepsTakingWrites) {
    ReplacedFile file;
    ASSERT_EQ(file.Open(target), 0u);
    Write(file, "first ");
    ASSERT_EQ(file.PutInPlace(), 0u);
    Write(file, "then more");
    EXPECT_EQ(file.Commit(), 0u);
    EXPECT_EQ(FileText(target), "first then more");
}

// A folder in the target's place is found before the run, not at its end.
// (A read-only file is refused the same way on Windows; Wine lets root
// write one, so it is not shown here.)
TEST(ReplacedFile, AFolderAsTargetIsRefusedAtOpen) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    ReplacedFile file;
    EXPECT_NE(file.Open(folder), 0u);
    EXPECT_FALSE(file.IsOpen());
}

TEST(ReplacedFile, TheNullDeviceIsWrittenDirectly) {
    ReplacedFile file;
    ASSERT_EQ(file.Open(L"NUL"), 0u);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file.Handle(), "x", 1, &written, nullptr));
    EXPECT_EQ(file.Commit(), 0u);
}

// A console handler whose gate puts an --out file in place: the capture is
// at its name even though the process ends right after the handler.
TEST_F(ReplacedFileTest, AConsoleCloseLeavesTheOutFileInPlace) {
    ReplacedFile out;
    ASSERT_EQ(out.Open(target), 0u);
    Write(out, "the run so far");
    ReportGate gate;
    gate.Open([&] { out.PutInPlace(); });
    EXPECT_EQ(OnConsoleEvent(CTRL_CLOSE_EVENT, gate), FALSE);
    EXPECT_EQ(FileText(target), "the run so far");
    EXPECT_FALSE(gate.Close());
}

TEST(FindClashingOutput, ComparesFilesNotNames) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    std::wstring base =
        std::wstring(folder) + L"korvane-clash-" + std::to_wstring(GetCurrentProcessId());
    std::wstring input = base + L".txt", link = base + L"-link.txt";
    std::ofstream(input.c_str()) << "capture";
    ASSERT_TRUE(CreateHardLinkW(link.c_str(), input.c_str(), nullptr));
    std::vector<NamedFile> inputs = {{L"--from", input}};
    EXPECT_EQ(FindClashingOutput(inputs, {{L"--json", link}}),
              L"--json " + link + L" is the same file as --from " + input);
    EXPECT_EQ(FindClashingOutput(
                  inputs, {{L"--json", base + L".json"}, {L"--html", L"NUL"}, {L"--out", L"NUL"}}),
              L"");
    EXPECT_EQ(
        FindClashingOutput(inputs, {{L"--html", base + L".new"}, {L"--json", base + L".NEW"}}),
        L"--json " + base + L".NEW is the same file as --html " + base + L".new");
    DeleteFileW(link.c_str());
    DeleteFileW(input.c_str());
}

std::wstring BesideThisTest(const std::wstring& name) {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

// The machine of an image, read from its file: this test (i386), a copy
// whose header says AMD64 (as a 64-bit child's file would), and a file that
// is no image.
TEST(ImageMachine, TellsA64BitImageFromA32BitOne) {
    std::wstring self = BesideThisTest(L"monitor_unit_tests.exe");
    std::wstring copy = self + L".amd64-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CopyFileW(self.c_str(), copy.c_str(), FALSE));
    HANDLE file = CreateFileW(copy.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ImageMachine(file), IMAGE_FILE_MACHINE_I386);
    IMAGE_DOS_HEADER dos = {};
    DWORD done = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(file, &dos, sizeof dos, &done, nullptr));
    WORD amd64 = IMAGE_FILE_MACHINE_AMD64;
    SetFilePointer(file, dos.e_lfanew + 4, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(file, &amd64, sizeof amd64, &done, nullptr));
    EXPECT_EQ(ImageMachine(file), IMAGE_FILE_MACHINE_AMD64);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(file, "text", 4, &done, nullptr));
    EXPECT_EQ(ImageMachine(file), 0);
    CloseHandle(file);
    DeleteFileW(copy.c_str());
    EXPECT_EQ(UnfollowedChildLine(1234, IMAGE_FILE_MACHINE_AMD64),
              "korvane-monitor: process 1234 is a 64-bit program (machine 0x8664), which a "
              "32-bit debugger cannot follow; it runs on unwatched\n");
}

// A large capture's page and JSON need more than 2 GB of address space on
// 64-bit Windows.
TEST(MonitorImage, IsLargeAddressAware) {
    HANDLE file = CreateFileW(BesideThisTest(L"korvane-monitor.exe").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    IMAGE_FILE_HEADER header = {};
    EXPECT_TRUE(ReadImageFileHeader(file, header));
    CloseHandle(file);
    EXPECT_NE(header.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE, 0);
}

// A real Ctrl+C, on a console of the test's own, after the monitor's
// handler is installed: the handler answers it, so it reaches neither a
// handler installed before it nor the system's default, which would end
// the monitor.
TEST(ConsoleHandler, InstalledHandlerAnswersARealCtrlC) {
    eventArrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    ASSERT_TRUE(SetConsoleCtrlHandler(CatchWhatWasPassedOn, TRUE));
    static ReportGate gate;  // lives as long as the handler
    ASSERT_TRUE(InstallConsoleHandler(gate));
    ASSERT_TRUE(SetConsoleCtrlHandler(NoteTheEventThread, TRUE));
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    ASSERT_EQ(WaitForSingleObject(eventArrived, 10000), WAIT_OBJECT_0)
        << "the event did not arrive within 10 s";
    ASSERT_NE(eventThread, nullptr);
    // The event's thread ends once a handler has answered.
    EXPECT_EQ(WaitForSingleObject(eventThread, 10000), WAIT_OBJECT_0);
    CloseHandle(eventThread);
    EXPECT_FALSE(passedOn) << "the Ctrl+C went past the monitor's handler";
    SetConsoleCtrlHandler(NoteTheEventThread, FALSE);
    SetConsoleCtrlHandler(CatchWhatWasPassedOn, FALSE);
    CloseHandle(eventArrived);
    FreeConsole();
}

}  // namespace
}  // namespace korvane::monitor

// ---- The misuse gate ---------------------------------------------------------
namespace {

korvane::report::LogEntry Logged(uint32_t pid, const std::string& text) {
    korvane::report::LogEntry entry;
    entry.pid = pid;
    entry.text = text;
    return entry;
}

struct MisuseCase {
    std::vector<korvane::report::LogEntry> log;
    uint64_t misuse;
};

class MisuseGateTest : public ::testing::TestWithParam<MisuseCase> {};

}  // namespace

TEST_P(MisuseGateTest, CountsEachProcesssCountsLineOrItsMessages) {
    korvane::report::Capture capture;
    capture.log = GetParam().log;
    EXPECT_EQ(korvane::monitor::MisuseReported(capture), GetParam().misuse);
    const korvane::monitor::MisuseVerdict verdict = korvane::monitor::JudgeMisuse(capture, 5);
    EXPECT_EQ(verdict.exitCode, GetParam().misuse != 0 ? 1 : 5);
    EXPECT_EQ(verdict.message,
              GetParam().misuse != 0
                  ? "--fail-on-misuse: " + std::to_string(GetParam().misuse) + " misuse reports"
                  : "");
}

const char kCounts50[] =
    "korvane: misuse counts: double delete 50, invalid delete 0, write after delete 0, corrupted "
    "link 0, write past "
    "the end 0\n";
const char kDoubleDelete[] =
    "korvane: double delete of 0x00F4FFE0: the block (class 3, 32 bytes) is already free; "
    "ignored\n";

INSTANTIATE_TEST_SUITE_P(
    Captures, MisuseGateTest,
    ::testing::Values(
        // Nothing, and the checked DLL's other lines.
        MisuseCase{{Logged(1, "korvane: no leaks\n"),
                    Logged(1, "korvane: 3 reports suppressed by rules.txt\n")},
                   0},
        // The counts line counts the left-out repeats, not the one message written.
        MisuseCase{{Logged(1, kDoubleDelete), Logged(1, kCounts50)}, 50},
        // Any kind in the counts line, a new one too.
        MisuseCase{
            {Logged(1,
                    "korvane: misuse counts: double delete 0, invalid delete 2, guarded read 3\n")},
            5},
        // A process that died before its counts: its messages.
        MisuseCase{{Logged(1, kDoubleDelete), Logged(2, kDoubleDelete), Logged(2, kCounts50),
                    Logged(1,
                           "korvane: write past the end of the 20-byte block at 0x00F40000 (class "
                           "2, 24 bytes): "
                           "1 byte changed, the first at offset 20\n")},
                   52},
        // The overruns' forms, one byte or more, before a guarded block's start too.
        MisuseCase{{Logged(3,
                           "korvane: write past the end of the 50-byte block at 0x00F50000 (class "
                           "5, 64 bytes): "
                           "2 bytes changed, the first at offset 52\n"),
                    Logged(3,
                           "korvane: write before the start of the 24-byte block at 0x00D60FE8: 1 "
                           "byte changed, "
                           "the first at offset -1\n")},
                   2},
        // Zero counts are no misuse.
        MisuseCase{{Logged(1, "korvane: misuse counts: double delete 0, invalid delete 0\n")}, 0}));
