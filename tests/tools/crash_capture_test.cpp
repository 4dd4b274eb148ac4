// The crash report in a capture: read back by the parser (from a file and
// from live messages) and written to the JSON's "crashes".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "capture_fixtures.h"
#include "report/capture_json.h"
#include "report/capture_parser.h"

namespace korvane::report {
namespace {

using Json = nlohmann::ordered_json;

// A run with two processes; 12's crash report stands among both's messages.
const char kCapture[] =
    "[12] before\n"
    "[12] korvane-monitor: process 12 died of exception 0xC0000005 (access violation reading "
    "0xDDDDDDE5) at 0x0040152A in thread 13\n"
    "[40] other process\n"
    "[12]     Z:\\src\\app\\list.cpp(12): sum\n"
    "[12]     Z:\\src\\app\\list.cpp(14): total\n"
    "[12]     app.exe+0x138D: ?\n"
    "[12]     kernel32.dll+0x293DF: BaseThreadInitThunk\n"
    "[12]     ?+0x12345678: ?\n"
    "[12]     ... 7 frames left out ...\n"
    "[12]     (sum calls itself 30 times)\n"
    "[12]     (stack walk stopped: the frame chain loops back to 0x0069FDE8)\n"
    "[12] the address 0xDDDDDDE5 is near 0xDDDDDDDD, the fill of a released block: a pointer was "
    "read from a block after it was released\n"
    "[12]     after the hint\n"
    "[40] korvane-monitor: process 40 died of exception 0xE06D7363 (unhandled C++ exception "
    "(MSVC)) at 0x7B012866 in thread 41\n"
    "[40]     kernelbase.dll+0x12866: RaiseException\n"
    "[40] not a crash line\n";

// Process 40's line arrives while process 12's report is still open and must not end it, so
// reports have to be followed per process. A report opens at its head line and takes the indented
// lines of the same process that come after it.
TEST(CrashCapture, ReadBackWithEveryLineKind) {
    Capture capture = ParseCapture(kCapture, "run.txt");
    ASSERT_EQ(capture.crashes.size(), 2u);
    const Crash& first = capture.crashes[0];
    EXPECT_EQ(first.process, 12u);
    EXPECT_EQ(first.thread, 13u);
    EXPECT_EQ(first.code, 0xC0000005u);
    EXPECT_EQ(first.name, "access violation");
    EXPECT_EQ(first.access, "reading");
    EXPECT_EQ(first.address, 0xDDDDDDE5u);
    EXPECT_EQ(first.at, 0x0040152Au);
    // Five of the indented lines name a frame; the left-out count and the lines in parentheses go
    // to fields of their own. ASSERT stops the test here because the indexing below needs all
    // five.
    ASSERT_EQ(first.frames.size(), 5u);
    EXPECT_EQ(first.frames[0].file, "Z:\\src\\app\\list.cpp");
    EXPECT_EQ(first.frames[0].line, 12);
    EXPECT_EQ(first.frames[0].function, "sum");
    EXPECT_EQ(first.frames[2].module, "app.exe");
    EXPECT_EQ(first.frames[2].offset, 0x138Du);
    EXPECT_EQ(first.frames[2].file, std::nullopt);
    EXPECT_EQ(first.frames[3].function, "BaseThreadInitThunk");
    // With ? in place of the module, the number after the plus is a whole address, not an offset.
    EXPECT_EQ(first.frames[4].address, 0x12345678u);
    EXPECT_EQ(first.leftOut, 7u);
    EXPECT_EQ(first.selfCalling, "sum");
    EXPECT_EQ(first.selfCalls, 30u);
    EXPECT_EQ(first.stopped, "the frame chain loops back to 0x0069FDE8");
    EXPECT_EQ(first.hint,
              "the address 0xDDDDDDE5 is near 0xDDDDDDDD, the fill of a released "
              "block: a pointer was read from a block after it was released");
    const Crash& second = capture.crashes[1];
    // The name has parentheses of its own, so a parser that ended it at the first closing one
    // would lose its last character.
    EXPECT_EQ(second.name, "unhandled C++ exception (MSVC)");
    EXPECT_EQ(second.access, std::nullopt);
    EXPECT_EQ(second.address, std::nullopt);
    ASSERT_EQ(second.frames.size(), 1u);
    EXPECT_EQ(second.frames[0].function, "RaiseException");
    // The reports' lines are not in the log; the lines around them are, the
    // indented one after the hint too.
    ASSERT_EQ(capture.log.size(), 4u);
    EXPECT_EQ(capture.log[0].text, "before\n");
    EXPECT_EQ(capture.log[1].text, "other process\n");
    // The hint closes process 12's report, so an indented line after it is ordinary output again
    // and keeps its four spaces.
    EXPECT_EQ(capture.log[2].text, "    after the hint\n");
    EXPECT_EQ(capture.log[3].text, "not a crash line\n");
}

TEST(CrashCapture, LiveMessagesGiveTheSameAsTheFile) {
    CaptureParser parser("live");
    std::string text = kCapture;
    // The text must end in a newline. Without one, find gives npos, npos + 1 wraps to 0, and the
    // loop starts again from the beginning without end.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at) + 1;
        std::string line = text.substr(at, end - at);
        size_t close = line.find("] ");
        // For "[12]     Z:..." close is 3: the message starts at 5, which drops one space and
        // keeps the four that mark a report line, and the process number is the two characters
        // from 1.
        parser.AddMessage(line.substr(close + 2), 5,
                          static_cast<uint32_t>(std::stoul(line.substr(1, close - 1))));
        at = end;
    }
    Json live = Json::parse(CaptureToJson(parser.Finish()))["crashes"];
    Json file = Json::parse(CaptureToJson(ParseCapture(kCapture, "run.txt")))["crashes"];
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0]["timeMs"], 5);
    // The text form carries no times, while the live messages were given 5, so this field is taken
    // out before the entries are compared.
    live[0].erase("timeMs");
    file[0].erase("timeMs");
    EXPECT_EQ(live[0], file[0]);
}

// Json is the ordered variant, so the keys come back in the order they were written and the list
// below checks that order too.
TEST(CrashCapture, TheJsonEntry) {
    Json crash = Json::parse(CaptureToJson(ParseCapture(kCapture, "run.txt")))["crashes"][0];
    std::vector<std::string> keys;
    for (auto& item : crash.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timeMs", "process", "thread", "code", "name",
                                              "access", "address", "at", "head", "frames",
                                              "leftOut", "recursion", "stopped", "hint"}));
    EXPECT_EQ(crash["code"], 0xC0000005u);
    EXPECT_EQ(crash["address"], 0xDDDDDDE5u);
    EXPECT_EQ(crash["head"],
              "korvane-monitor: process 12 died of exception 0xC0000005 (access "
              "violation reading 0xDDDDDDE5) at 0x0040152A in thread 13");
    // The parentheses around Json{...} are needed: braces do not shield commas from the macro. A
    // crash frame has all six keys whatever its form, with null for those its line did not give.
    EXPECT_EQ(crash["frames"][0], (Json{{"address", nullptr},
                                        {"module", nullptr},
                                        {"offset", nullptr},
                                        {"file", "Z:\\src\\app\\list.cpp"},
                                        {"line", 12},
                                        {"function", "sum"}}));
    EXPECT_EQ(crash["frames"][2], (Json{{"address", nullptr},
                                        {"module", "app.exe"},
                                        {"offset", 0x138D},
                                        {"file", nullptr},
                                        {"line", nullptr},
                                        {"function", "?"}}));
    EXPECT_EQ(crash["recursion"], (Json{{"function", "sum"}, {"calls", 30}}));
}

// A real capture: the report's lines after its first have no "[PID] ".
TEST(CrashCapture, ARealCaptureWithPids) {
    Capture capture = ParseCapture(test::ReadFixture("crash-pid.txt"), "crash-pid.txt");
    ASSERT_EQ(capture.crashes.size(), 1u);
    const Crash& crash = capture.crashes[0];
    EXPECT_EQ(crash.process, 1148u);
    EXPECT_EQ(crash.thread, 1420u);
    EXPECT_EQ(crash.access, "writing");
    ASSERT_EQ(crash.frames.size(), 6u);
    // crash_debuggee.cpp sends "expect FUNCTION LINE" just before the fault, so this line and
    // function must agree with the last log entry checked below.
    EXPECT_EQ(crash.frames[0].line, 56);
    EXPECT_EQ(crash.frames[0].function, "Release");
    EXPECT_EQ(crash.frames[3].module, "kernel32.dll");
    EXPECT_EQ(crash.frames[5].file, "dlls\\ntdll\\thread.c");
    ASSERT_TRUE(crash.hint.has_value());
    // The first 42 characters reach through the comma after the second address. Node's next lies 8
    // bytes in, so a write through 0xDDDDDDDD faults at 0xDDDDDDE5.
    EXPECT_EQ(crash.hint->compare(0, 42, "the address 0xDDDDDDE5 is near 0xDDDDDDDD,"), 0);
    ASSERT_EQ(capture.log.size(), 3u);
    EXPECT_EQ(capture.log[2].text, "expect Release 56\n");
}

// The first line lacks the name in parentheses and the thread, and the second has x for a process
// number, so neither opens a report. With no report open, the indented third line is log as well.
TEST(CrashCapture, TextThatOnlyLooksLikeAHeadLineIsLog) {
    Capture capture = ParseCapture(
        "korvane-monitor: process 12 died of exception 0xC0000005 at 0x0040152A\n"
        "korvane-monitor: process x died of exception 0xC0000005 (a) at 0x1 in thread 2\n"
        "    Z:\\a.cpp(1): f\n",
        "old.txt");
    EXPECT_TRUE(capture.crashes.empty());
    EXPECT_EQ(capture.log.size(), 3u);
}

}  // namespace
}  // namespace korvane::report
