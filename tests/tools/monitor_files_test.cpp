// The monitor's output files against its inputs: an output that is an
// input, the program or another output is refused before anything is
// written, and a run that fails leaves the old files as they were.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "monitor_run.h"

namespace korvane::test {
namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// monitor is started on the file. Binary mode keeps "\n" a single byte, which the later
// byte-for-byte comparisons rely on.
void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// No temporary file of the monitor's is left in the folder of `path`.
void ExpectNoTemporaryBeside(const std::string& path) {
    // FindFirstFileA fills this in on a match. The failure message below is evaluated just when
    // the expectation fails, which is when a match was found, so the name is never read unset.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + ".korvane-*.tmp").c_str(), &found);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "left behind: " << found.cFileName;
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
}

// The mode stays outside the quotes, so "exit 5" reaches the debuggee as two arguments while a
// path with spaces stays one.
std::string Debuggee(const std::string& mode) {
    return Quoted(BesideTest("korvane-monitor-debuggee.exe")) + " " + mode;
}

constexpr char kCaptureText[] = "korvane: no leaks\n";

// Options naming the same file twice, with {capture} for a saved capture,
// {upper} for its name in capitals, {link} for a hard link to it and
// {program} for the debuggee.
struct ClashCase {
    const char* name;
    const char* arguments;
    const char* clash;  // the line's text after "korvane-monitor: "
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClashCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const ClashCase& c, std::ostream* out) { *out << c.name; }

// The search restarts from the beginning after each replacement, so `value` must not contain `key`
// or the loop would not end. A text without the key comes back unchanged.
std::string Fill(std::string text, const std::string& key, const std::string& value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

class MonitorOutputClash : public testing::TestWithParam<ClashCase> {};

TEST_P(MonitorOutputClash, IsRefusedBeforeAnythingIsWritten) {
    std::string capture = TempPath("clash-capture.txt");
    std::string link = TempPath("clash-link.txt");
    std::string program = BesideTest("korvane-monitor-debuggee.exe");
    std::string programBefore = ReadFileBytes(program);
    WriteFileBytes(capture, kCaptureText);
    // CreateHardLinkA fails if the new name exists, so a link left by an earlier run has to go
    // first. The capture must already be written, since a link needs an existing file.
    DeleteFileA(link.c_str());
    ASSERT_TRUE(CreateHardLinkA(link.c_str(), capture.c_str(), nullptr));
    std::string upper = capture;
    // toupper is undefined for negative values, which a plain char above 0x7F may have, hence the
    // cast. File names ignore case here, so the result still names the capture.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Used for both the command line and the expected message, so the message must repeat a path
    // as the option spelled it, capitals included.
    auto fill = [&](std::string text) {
        text = Fill(text, "{capture}", capture);
        text = Fill(text, "{upper}", upper);
        text = Fill(text, "{link}", link);
        return Fill(text, "{program}", program);
    };
    MonitorResult run = RunMonitor(fill(GetParam().arguments));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 2u) << run.err;
    // The whole of standard error is compared, so a second line would fail the test too.
    EXPECT_EQ(run.err, "korvane-monitor: " + fill(GetParam().clash) + "; nothing was written\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFileBytes(capture), kCaptureText);
    EXPECT_EQ(ReadFileBytes(program), programBefore);
    ExpectNoTemporaryBeside(capture);
    ExpectNoTemporaryBeside(program);
    DeleteFileA(link.c_str());
    DeleteFileA(capture.c_str());
}

// The cases need different ways of telling that two names are one file. Capitals differ by case
// alone, and a hard link shares no name with the capture, so just the file's identity shows it.
// The ".page" pair is not created by the test, so the names themselves have to be compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorOutputClash,
    testing::Values(
        ClashCase{"JsonIsTheCapture", "--from \"{capture}\" --json \"{capture}\"",
                  "--json {capture} is the same file as --from {capture}"},
        ClashCase{"HtmlIsTheCaptureInCapitals", "--from \"{capture}\" --html \"{upper}\"",
                  "--html {upper} is the same file as --from {capture}"},
        ClashCase{"JsonIsAHardLinkToTheCapture", "--from \"{capture}\" --json \"{link}\"",
                  "--json {link} is the same file as --from {capture}"},
        ClashCase{"HtmlIsTheProgram", "--html \"{program}\" \"{program}\" messages",
                  "--html {program} is the same file as the program {program}"},
        ClashCase{"OutIsTheProgram", "--out \"{program}\" \"{program}\" messages",
                  "--out {program} is the same file as the program {program}"},
        ClashCase{"JsonIsTheHtmlOfTheSameRun",
                  "--html \"{capture}.page\" --json \"{upper}.PAGE\" \"{program}\" messages",
                  "--json {upper}.PAGE is the same file as --html {capture}.page"},
        ClashCase{"JsonIsTheOutOfAnExistingFile",
                  "--out \"{capture}\" --json \"{link}\" \"{program}\" messages",
                  "--json {link} is the same file as --out {capture}"}),
    [](const testing::TestParamInfo<ClashCase>& info) { return info.param.name; });

// Three outputs share one name here, yet this is no clash. Exit code 5 is the debuggee's own,
// which shows that the program ran.
TEST(MonitorOutputFiles, TheNullDeviceMayTakeEveryOutput) {
    MonitorResult run = RunMonitor("--out NUL --json NUL --html NUL " + Debuggee("exit 5"));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 5u);
}

TEST(MonitorOutputFiles, ARunThatCannotStartLeavesTheOldFilesAsTheyWere) {
    std::string out = TempPath("kept-out.txt"), json = TempPath("kept.json"),
                html = TempPath("kept.html");
    // The old text includes the file's own path, so contents swapped between the three files would
    // be noticed as well.
    for (const std::string& file : {out, json, html}) WriteFileBytes(file, "old " + file);
    MonitorResult run = RunMonitor("--out \"" + out + "\" --json \"" + json + "\" --html \"" +
                                   html + "\" korvane-no-such-program.exe");
    // `started` is about the monitor, not the program it is given: it holds here although the
    // program does not exist, and exit code 3 reports that.
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 3u) << run.err;
    for (const std::string& file : {out, json, html}) {
        EXPECT_EQ(ReadFileBytes(file), "old " + file);
        ExpectNoTemporaryBeside(file);
        DeleteFileA(file.c_str());
    }
}

TEST(MonitorOutputFiles, ARunThatEndsPutsEachFileInPlace) {
    std::string out = TempPath("placed-out.txt"), json = TempPath("placed.json"),
                html = TempPath("placed.html");
    for (const std::string& file : {out, json, html}) WriteFileBytes(file, "old");
    MonitorResult run = RunMonitor("--out \"" + out + "\" --json \"" + json + "\" --html \"" +
                                   html + "\" " + Debuggee("messages"));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(ReadFileBytes(out), run.out);
    // The old text starts with "o", so this fails if the file was not replaced. An empty file also
    // fails here without throwing, because position 0 is valid in an empty string.
    EXPECT_EQ(ReadFileBytes(json).compare(0, 1, "{"), 0);
    EXPECT_NE(ReadFileBytes(html).find("<html"), std::string::npos);
    for (const std::string& file : {out, json, html}) {
        ExpectNoTemporaryBeside(file);
        DeleteFileA(file.c_str());
    }
}

// The output option comes before --from, so the old file has to survive although its name is read
// first. The exit code is 6, distinct from the 3 of a program that cannot start.
TEST(MonitorOutputFiles, AFromThatCannotReadItsCaptureLeavesTheOldJson) {
    std::string json = TempPath("unread.json");
    WriteFileBytes(json, "old");
    MonitorResult run =
        RunMonitor("--json \"" + json + "\" --from Z:\\korvane-no-such-capture.txt");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 6u);
    EXPECT_EQ(ReadFileBytes(json), "old");
    ExpectNoTemporaryBeside(json);
    DeleteFileA(json.c_str());
}

}  // namespace
}  // namespace korvane::test
