// The capture parser and JSON on the checked DLL's leak report: a real
// capture of tests/checked/leak_client.cpp, and one made from the report's
// forms for the fault lines and broken reports that a clean run cannot give.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture_fixtures.h"
#include "report/capture_json.h"
#include "report/capture_parser.h"
#include "report/leak_line.h"
#include "report/report_line.h"

namespace korvane::report {
namespace {

using test::Optional;
using test::ReadFixture;

// pid complete skipped blocks/bytes/stacks runtime unrecorded heap, then
// "K: blocks bytes first-last thread frames data" per group.
std::vector<std::string> Describe(const LeakReport& r) {
    // A value the report did not give shows as "-", so a missing figure differs from a zero:
    // "0/0/0" is a summary that counted nothing, "runtime=-/-" a report without that line.
    std::vector<std::string> lines{
        "pid=" + Optional(r.pid) + (r.complete ? " complete" : " incomplete") +
        " skipped=" + std::to_string(r.skippedLines) + " " + Optional(r.blocks) + "/" +
        Optional(r.bytes) + "/" + Optional(r.callStacks) + " runtime=" + Optional(r.runtimeBlocks) +
        "/" + Optional(r.runtimeBytes) + " unrecorded=" + Optional(r.unrecorded) +
        (r.heapNotListed ? " heap-not-listed" : "")};
    // Groups keep the order they have in the report, so comparing the list also checks sorting and
    // numbering. g.index is printed rather than the position, which lets a skipped group show as a
    // gap, as in 1 and then 3.
    for (const LeakGroup& g : r.groups) {
        std::string line = std::to_string(g.index) + ": " + std::to_string(g.blocks) + " " +
                           std::to_string(g.bytes) + " " + std::to_string(g.firstNumber) + "-" +
                           std::to_string(g.lastNumber) + " t" + std::to_string(g.thread) +
                           (g.walked ? "" : " unwalked") +
                           " frames=" + std::to_string(g.frames.size());
        // A group whose stack could not be walked has no frames, so frames[0] must not be touched.
        // For the others the first frame stands for the stack, and the count shows whether the
        // rest arrived.
        if (!g.frames.empty())
            line += " " + g.frames[0].file + "(" + std::to_string(g.frames[0].line) +
                    "): " + g.frames[0].function;
        // The number after the slash counts the raw bytes, not the characters of the text. An
        // empty data line gives data=''/0, and a missing one gives no-data.
        line += g.data ? " data='" + g.data->text + "'/" + std::to_string(g.data->bytes.size())
                       : " no-data";
        lines.push_back(line);
    }
    return lines;
}

// This is the path as the captures hold it, not one on the machine that runs the test, so it
// changes only together with the fixtures.
const char kClient[] = "Z:\\work\\wt\\leak-page\\tests\\checked\\leak_client.cpp";

// What leak_client leaks (see its "// leak:" lines), largest first.
std::vector<std::string> ClientLeaks(const std::string& pid, int mainThread, int otherThread) {
    // Only the process and thread numbers differ between the two captures, so they are parameters
    // and the rest is fixed. The totals are the groups' sums: 1 + 3 + 2 + 1 + 1 = 8 blocks and
    // 40000 + 144 + 96 + 40 + 24 = 40304 bytes. The data shows at most 32 bytes, with a dot for an
    // unprintable one, hence "large" and 27 dots; the 24-byte block shows 24.
    std::string t = " t" + std::to_string(mainThread), u = " t" + std::to_string(otherThread);
    return {"pid=" + pid + " complete skipped=0 8/40304/5 runtime=-/- unrecorded=-",
            "1: 1 40000 7-7" + t + " frames=5 " + kClient + "(73): main data='" +
                std::string("large") + std::string(27, '.') + "'/32",
            "2: 3 144 1-3" + t + " frames=7 " + kClient + "(23): MakeNode data='Hello" +
                std::string(27, '.') + "'/32",
            "3: 2 96 4-5" + t + " frames=7 " + kClient + "(23): MakeNode data='Font" +
                std::string(28, '.') + "'/32",
            "4: 1 40 6-6" + t + " frames=5 " + kClient + "(70): main data='abcd" +
                std::string(28, '.') + "'/32",
            "5: 1 24 9-9" + u + " frames=7 " + kClient + "(37): LeakOnThisThread data='" +
                std::string(24, '.') + "'/24"};
}

// The same report is read with and without process prefixes. Without them the pid stays empty and
// is described as "-".
TEST(ParseLeakReport, RealCaptureWithAndWithoutPids) {
    Capture plain = ParseCapture(ReadFixture("leaks.txt"), "leaks.txt");
    ASSERT_EQ(plain.leaks.size(), 1u);
    EXPECT_EQ(Describe(plain.leaks[0]), ClientLeaks("-", 392, 396));
    EXPECT_TRUE(plain.log.empty()) << "the report's lines are not log lines";
    Capture prefixed = ParseCapture(ReadFixture("leaks-pid.txt"), "leaks-pid.txt");
    ASSERT_EQ(prefixed.leaks.size(), 1u);
    EXPECT_EQ(Describe(prefixed.leaks[0]), ClientLeaks("504", 508, 512));

    // The two stacks through one helper part at its caller.
    const LeakGroup& menus = plain.leaks[0].groups[1];
    const LeakGroup& fonts = plain.leaks[0].groups[2];
    EXPECT_EQ(menus.frames[1].function, "LoadMenus");
    EXPECT_EQ(menus.frames[1].line, 29);
    EXPECT_EQ(fonts.frames[1].function, "LoadFonts");
    EXPECT_EQ(fonts.frames[2].line, 69);
    EXPECT_EQ(menus.frames[3].file, "?");
    EXPECT_EQ(menus.data->address, 0x00FCFFC0u);
    // The literal holds a zero byte, so its length of 7 is given; without it the string would end
    // after Hello. The bytes keep the 0 and 0xCD that the text shows as dots.
    EXPECT_EQ(menus.data->bytes.substr(0, 7), std::string("Hello\0\xCD", 7));
}

TEST(ParseLeakReport, FaultLinesAndBrokenReports) {
    Capture capture = ParseCapture(ReadFixture("leaks-faults.txt"), "leaks-faults.txt");
    // Two processes give three reports, listed in the order they began: pid 7's second one comes
    // after pid 8's, though its lines stand among them.
    ASSERT_EQ(capture.leaks.size(), 3u);
    // pid 7: a clean report after both fault lines, with the run-time line.
    EXPECT_EQ(Describe(capture.leaks[0]),
              (std::vector<std::string>{"pid=7 complete skipped=0 0/0/0 runtime=3/112 "
                                        "unrecorded=12 heap-not-listed"}));
    // pid 8: the largest unsigned 32-bit figures, its second group's bytes
    // out of range (the group and its lines skipped), and the capture ends
    // before the last group's data line.
    EXPECT_EQ(Describe(capture.leaks[1]),
              (std::vector<std::string>{
                  "pid=8 incomplete skipped=3 4/4294967295/3 runtime=-/- unrecorded=-",
                  "1: 1 4294967295 4294967295-4294967295 t9 unwalked frames=0 data=''/0",
                  "3: 1 16 4-4 t9 frames=1 Z:\\src\\game.cpp(20): Save no-data"}));
    // pid 7 again, between pid 8's lines: a "(" in the folder name.
    EXPECT_EQ(Describe(capture.leaks[2]),
              (std::vector<std::string>{
                  "pid=7 complete skipped=0 1/8/1 runtime=-/- unrecorded=-",
                  "1: 1 8 3-3 t2 frames=1 Z:\\tmp\\copy (1)\\b.cpp(7): ns::Thing::operator() "
                  "data='..~. ABC'/8"}));
    // The eight bytes are 0, 9, 0x7E, 0x7F, a space and ABC. In the text 0, 9 and 0x7F turn into
    // dots, while the tilde and the space stay as they are.
    EXPECT_EQ(capture.leaks[2].groups[0].data->bytes, std::string("\0\x09\x7E\x7F ABC", 8));
    // The break-on-allocation line and its stack are log lines.
    std::vector<std::string> log;
    for (const LogEntry& entry : capture.log) log.push_back(entry.text);
    // The last entry has the form of a frame line, but no leak group was open when it came, so it
    // stays in the log with its indentation.
    EXPECT_EQ(log, (std::vector<std::string>{"demo: shutting down\n",
                                             "korvane: allocation number 5 (24 bytes)\n",
                                             "    Z:\\src\\game.cpp(40): Spawn\n"}));
}

TEST(ParseLeakReport, PiecesAndLiveMessagesGiveTheSameReports) {
    for (const char* file : {"leaks-pid.txt", "leaks-faults.txt"}) {
        std::string text = ReadFixture(file);
        std::string whole = CaptureToJson(ParseCapture(text, file));
        CaptureParser pieces(file);
        // Pieces of 5 bytes cut through prefixes, figures and line ends, so an unfinished line has
        // to be held until its rest arrives. substr shortens the last piece by itself. Comparing
        // the whole JSON covers the log as well as the reports.
        for (size_t at = 0; at < text.size(); at += 5)
            pieces.AddText(std::string_view(text).substr(at, 5));
        EXPECT_EQ(CaptureToJson(pieces.Finish()), whole) << file;
    }
    // Live: one message a line, as the DLL writes them; the report takes
    // the time of its first line, and is whole before anything follows it.
    CaptureParser live("live");
    live.AddMessage("korvane: leaks: 1 blocks, 8 bytes, 1 call stacks\n", 40, 3);
    live.AddMessage("korvane: leak 1 of 1: 1 blocks, 8 bytes, allocation number 2, thread 5\n", 41,
                    3);
    // Collected gives what has been read so far, and the parser goes on taking messages
    // afterwards. Here the only group has neither its frame nor its data line, so the report is
    // not yet complete.
    EXPECT_FALSE(live.Collected().leaks[0].complete);
    live.AddMessage("    f.cpp(3): g\n", 41, 3);
    // Group 1 of 1 is finished by its data line, which is the last line the report can have.
    // Nothing more is needed to make it complete, and Finish is not called.
    live.AddMessage("    data at 0x00000010: 41  A\n", 42, 3);
    Capture capture = live.Collected();
    ASSERT_EQ(capture.leaks.size(), 1u);
    EXPECT_TRUE(capture.leaks[0].complete);
    // The later lines came at 41 and 42.
    EXPECT_EQ(capture.leaks[0].timeMs, 40);
    EXPECT_EQ(capture.leaks[0].pid, 3u);
}

// A second recorded path: these captures come from another checkout than kClient's.
const char kOneLine[] = "Z:\\checkout\\tests\\checked\\leak_client.cpp";

// An older DLL listed a group per stack of return addresses: leak_client's
// one-line case gave six groups that print as two (four call instructions of
// an unrolled loop on one line, two `new`s on the next). Its huge case
// printed 2,300,000,000 bytes as the signed -1994967296.
TEST(ParseLeakReport, AnOlderDllsRepeatedGroupsAndSignedFiguresAreMended) {
    Capture capture = ParseCapture(ReadFixture("leaks-older.txt"), "leaks-older.txt");
    ASSERT_EQ(capture.leaks.size(), 2u);
    // The part that the three expected groups share. It ends at the file name, so that each adds
    // its own line number.
    const std::string frames = std::string(" frames=6 ") + kOneLine;
    EXPECT_EQ(
        Describe(capture.leaks[0]),
        (std::vector<std::string>{"pid=2004 complete skipped=0 6/160/2 runtime=-/- unrecorded=-",
                                  "1: 4 128 1-4 t2008" + frames + "(114): LeakAtOneLine data='" +
                                      std::string(32, '.') + "'/32",
                                  "2: 2 32 5-6 t2008" + frames + "(115): LeakAtOneLine data='" +
                                      std::string(16, '.') + "'/16"}));
    // The data line is the lowest-numbered block's.
    EXPECT_EQ(capture.leaks[0].groups[0].data->address, 0x00FCFFE0u);
    // The second group joins allocations 5 and 6, so this is the data address of number 5.
    EXPECT_EQ(capture.leaks[0].groups[1].data->address, 0x013CFFF0u);
    // The signed figure is brought back by adding 2^32: -1994967296 + 4294967296 = 2300000000.
    EXPECT_EQ(Describe(capture.leaks[1]),
              (std::vector<std::string>{
                  "pid=2020 complete skipped=0 2300/2300000000/1 runtime=-/- unrecorded=-",
                  "1: 2300 2300000000 1-2300 t2024" + frames + "(124): LeakHuge data='" +
                      std::string(32, '.') + "'/32"}));
    // Today's DLL writes the same figures unsigned.
    Capture today = ParseCapture(ReadFixture("leaks-huge.txt"), "leaks-huge.txt");
    ASSERT_EQ(today.leaks.size(), 1u);
    EXPECT_EQ(Describe(today.leaks[0])[0],
              "pid=416 complete skipped=0 2300/2300000000/1 runtime=-/- unrecorded=-");
    // 28 characters reach just past the first digit of the thread number. The figures are
    // compared, and the rest of the line is left open.
    EXPECT_EQ(Describe(today.leaks[0])[1].substr(0, 28), "1: 2300 2300000000 1-2300 t4");
    // The JSON is written from the joined groups: callStacks is 2, not the 6 groups listed, and
    // index counts anew from 1. The byte figures need LL because they do not fit a 32-bit int.
    auto json = nlohmann::json::parse(CaptureToJson(capture));
    EXPECT_EQ(json["leaks"][0]["callStacks"], 2);
    EXPECT_EQ(json["leaks"][0]["groups"][1]["index"], 2);
    EXPECT_EQ(json["leaks"][0]["groups"][1]["firstNumber"], 5);
    EXPECT_EQ(json["leaks"][1]["bytes"], 2300000000LL);
    EXPECT_EQ(json["leaks"][1]["groups"][0]["bytes"], 2300000000LL);
}

// Which groups are one: only those that print the same, thread included.
// The older DLL's order (largest first) is taken again once they are joined:
// thread 5's two groups at a.cpp(2) together pass thread 6's.
TEST(ParseLeakReport, GroupsJoinOnlyWhenTheyPrintTheSame) {
    // Leaks 3 and 4 print the same stack on thread 5 and join to 3 blocks and 80 bytes. Their
    // range 3-8 runs from the lowest to the highest number and does not mean that all between
    // belong to it. Leak 2 has the same frame but thread 6, so its 60 bytes stay apart and drop to
    // third place. Leaks 5 and 6 have no stack and print the same reason, so they join too, and
    // callStacks falls from 6 to 4.
    const std::string text =
        "korvane: leaks: 7 blocks, 4294967240 bytes, 6 call stacks\n"
        "korvane: leak 1 of 6: 1 blocks, 4294967100 bytes, allocation number 9, thread 5\n"
        "    a.cpp(1): f\n"
        "    data at 0x00000010: 41  A\n"
        "korvane: leak 2 of 6: 1 blocks, 60 bytes, allocation number 1, thread 6\n"
        "    a.cpp(2): g\n"
        "    data at 0x00000040: 44  D\n"
        "korvane: leak 3 of 6: 2 blocks, 40 bytes, allocation numbers 7 to 8, thread 5\n"
        "    a.cpp(2): g\n"
        "    data at 0x00000030: 43  C\n"
        "korvane: leak 4 of 6: 1 blocks, 40 bytes, allocation number 3, thread 5\n"
        "    a.cpp(2): g\n"
        "    data at 0x00000020: 42  B\n"
        "korvane: leak 5 of 6: 1 blocks, 0 bytes, allocation number 2, thread 5\n"
        "    (no call stack: the caller's frame record could not be read)\n"
        "    data at 0x00000050:\n"
        "korvane: leak 6 of 6: 1 blocks, 0 bytes, allocation number 4, thread 5\n"
        "    (no call stack: the caller's frame record could not be read)\n"
        "    data at 0x00000060:\n";
    Capture capture = ParseCapture(text, "made");
    ASSERT_EQ(capture.leaks.size(), 1u);
    EXPECT_EQ(Describe(capture.leaks[0]),
              (std::vector<std::string>{
                  "pid=- complete skipped=0 7/4294967240/4 runtime=-/- unrecorded=-",
                  "1: 1 4294967100 9-9 t5 frames=1 a.cpp(1): f data='A'/1",
                  "2: 3 80 3-8 t5 frames=1 a.cpp(2): g data='B'/1",
                  "3: 1 60 1-1 t6 frames=1 a.cpp(2): g data='D'/1",
                  "4: 2 0 2-4 t5 unwalked frames=0 data=''/0"}));
    // Groups whose bytes add up past 4 GiB keep the sum.
    Capture wide = ParseCapture(
        "korvane: leak 1 of 2: 1 blocks, 4294967295 bytes, allocation number 1, thread 5\n"
        "    a.cpp(1): f\n"
        "korvane: leak 2 of 2: 1 blocks, 4294967295 bytes, allocation number 2, thread 5\n"
        "    a.cpp(1): f\n",
        "wide");
    // Group lines without a summary line before them still make a report. Twice 4294967295 is
    // 8589934590, which needs a sum wider than the 32 bits a single printed figure has.
    ASSERT_EQ(wide.leaks.size(), 1u);
    ASSERT_EQ(wide.leaks[0].groups.size(), 1u);
    EXPECT_EQ(wide.leaks[0].groups[0].bytes, 8589934590u);
}

// A frame without a source line comes in its module's form (the checked
// DLL's reports of code built without debug information): the parser keeps
// module, offset and function, or the address outside every module; groups
// that differ only there stay apart, and the JSON gives each form its
// fields.
TEST(ParseLeakReport, ModuleFormFramesKeepModuleOffsetAndFunction) {
    // The module's name contains a space, so it has to be read up to the +0x and not to the first
    // blank. The two stacks differ only in the first offset, 0x1A2B against 0x1A2C.
    const std::string text =
        "korvane: leaks: 2 blocks, 80 bytes, 2 call stacks\n"
        "korvane: leak 1 of 2: 1 blocks, 40 bytes, allocation number 1, thread 5\n"
        "    stripped module.dll+0x1A2B: StrippedKeep\n"
        "    stripped module.dll+0x10: ?\n"
        "    ?+0x7FFE0010: ?\n"
        "    a.cpp(2): main\n"
        "    data at 0x00000010: 41  A\n"
        "korvane: leak 2 of 2: 1 blocks, 40 bytes, allocation number 2, thread 5\n"
        "    stripped module.dll+0x1A2C: StrippedKeep\n"
        "    stripped module.dll+0x10: ?\n"
        "    ?+0x7FFE0010: ?\n"
        "    a.cpp(2): main\n"
        "    data at 0x00000020: 42  B\n";
    Capture capture = ParseCapture(text, "made");
    ASSERT_EQ(capture.leaks.size(), 1u);
    const LeakReport& report = capture.leaks[0];
    EXPECT_TRUE(report.complete);
    ASSERT_EQ(report.groups.size(), 2u) << "groups that differ in an offset were joined";
    const std::vector<LeakFrame>& frames = report.groups[0].frames;
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].module, std::optional<std::string>("stripped module.dll"));
    EXPECT_EQ(frames[0].offset, std::optional<uint32_t>(0x1A2B));
    EXPECT_EQ(frames[0].function, "StrippedKeep");
    // A frame in module form has an empty file name here; in a crash report's frame the missing
    // file is an empty optional.
    EXPECT_EQ(frames[0].file, "");
    EXPECT_EQ(frames[1].function, "?");
    // A ? before the plus means that no module holds the address, so module stays empty and the
    // number is kept as an address, not as an offset.
    EXPECT_EQ(frames[2].module, std::nullopt);
    EXPECT_EQ(frames[2].address, std::optional<uint32_t>(0x7FFE0010));
    EXPECT_EQ(frames[3].file, "a.cpp");
    EXPECT_EQ(frames[3].module, std::nullopt);
    EXPECT_EQ(report.groups[1].frames[0].offset, std::optional<uint32_t>(0x1A2C));
    auto json = nlohmann::ordered_json::parse(CaptureToJson(capture));
    // Each form writes only its own fields, unlike the crash frames, which fill the others with
    // null. Numbers are decimal in the JSON: 0x1A2B is 6699 and 0x7FFE0010 is 2147352592.
    // ordered_json keeps the fields as written, so dump can be compared as text.
    EXPECT_EQ(
        json["leaks"][0]["groups"][0]["frames"].dump(),
        R"([{"module":"stripped module.dll","offset":6699,"function":"StrippedKeep"},)"
        R"({"module":"stripped module.dll","offset":16,"function":"?"},)"
        R"({"address":2147352592,"function":"?"},{"file":"a.cpp","line":2,"function":"main"}])");
}

// value counts only where parsed is true; the zeros in the refused rows are placeholders.
struct FigureCase {
    const char* text;
    bool parsed;
    uint32_t value;
};

// The leak report's figures: unsigned 32-bit, and an older DLL's signed
// form of the same 32 bits.
TEST(ParseLeakReport, FiguresAreUnsigned32Bit) {
    // The rows sit on both edges. 4294967295 is the largest unsigned figure, and one more is
    // refused. A negative one is accepted down to -2147483648 and stands for itself plus 2^32, so
    // -1 gives 4294967295. A lone minus, an empty text, a leading plus and trailing letters are
    // refused: the whole text must be the number.
    const FigureCase cases[] = {
        {"0", true, 0},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999", false, 0},
        {"-1994967296", true, 2300000000u},
        {"-1", true, 4294967295u},
        {"-2147483648", true, 2147483648u},
        {"-2147483649", false, 0},
        {"-", false, 0},
        {"", false, 0},
        {"+1", false, 0},
        {"12a", false, 0},
    };
    for (const FigureCase& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(ParseUnsigned(c.text, value), c.parsed) << c.text;
        // What a refused figure leaves in value is not part of the check.
        if (c.parsed) EXPECT_EQ(value, c.value) << c.text;
    }
}

// kind and parsed are separate answers. A line can be known by its form and still have a figure
// that cannot be read, and then it keeps its kind with parsed false. body has no newline at its
// end.
struct LeakLineCase {
    const char* body;
    bool inGroup;
    LeakLineKind kind;
    bool parsed;
};

class RecogniseLeakLines : public testing::TestWithParam<LeakLineCase> {};

// A line of kind Other has parsed true in all rows, as it has no figures that could fail.
TEST_P(RecogniseLeakLines, KindAndFigures) {
    const LeakLineCase& c = GetParam();
    LeakLine line = RecogniseLeakLine(c.body, c.inGroup);
    EXPECT_EQ(line.kind, c.kind) << c.body;
    EXPECT_EQ(line.parsed, c.parsed) << c.body;
}

// Many rows differ from a neighbour in one detail. Text after the last figure spoils a summary,
// and "no leaks here" is not the clean report. Hexadecimal digits must be upper case, with at
// least one after 0x. A data line needs as many characters of text as it has bytes: 41 42 goes
// with AB, not with A or ABC. Two bytes of 20 are followed by the two separating spaces and then
// two more as the text. A file name may hold markup characters.
INSTANTIATE_TEST_SUITE_P(
    Lines, RecogniseLeakLines,
    testing::Values(
        LeakLineCase{"korvane: leaks: 1 blocks, 2 bytes, 3 call stacks", false,
                     LeakLineKind::Summary, true},
        LeakLineCase{"korvane: leaks: 1 blocks, 2 bytes, 3 call stacks!", false,
                     LeakLineKind::Summary, false},
        LeakLineCase{"korvane: leak 1 of 2: 3 blocks, 4 bytes, allocation numbers 5 to x, thread 6",
                     false, LeakLineKind::Group, false},
        LeakLineCase{"korvane: no leaks", false, LeakLineKind::NoLeaks, true},
        LeakLineCase{"korvane: no leaks here", false, LeakLineKind::Other, true},
        LeakLineCase{"korvane: 1 blocks, -2 bytes held by the run-time library, not listed", false,
                     LeakLineKind::Runtime, true},
        LeakLineCase{"korvane: misuse counts: 1 double delete", false, LeakLineKind::Other, true},
        // Indented lines count only inside a group.
        LeakLineCase{"    f.cpp(3): g", false, LeakLineKind::Other, true},
        LeakLineCase{"    f.cpp(3): g", true, LeakLineKind::Frame, true},
        LeakLineCase{"    <img src=x onerror=alert(1)>.cpp(3): g", true, LeakLineKind::Frame, true},
        LeakLineCase{"    f.cpp: g", true, LeakLineKind::Frame, false},
        LeakLineCase{"    app.dll+0x1A2B: Export", true, LeakLineKind::Frame, true},
        LeakLineCase{"    ?+0x1A2B: ?", true, LeakLineKind::Frame, true},
        LeakLineCase{"    app.dll+0x1a2b: Export", true, LeakLineKind::Frame, false},
        LeakLineCase{"    app.dll+0x: Export", true, LeakLineKind::Frame, false},
        LeakLineCase{"    data at 0x0000001G: 41  A", true, LeakLineKind::Data, false},
        LeakLineCase{"    data at 0x00000010: 41 42  A", true, LeakLineKind::Data, false},
        LeakLineCase{"    data at 0x00000010: 41 42  ABC", true, LeakLineKind::Data, false},
        LeakLineCase{"    data at 0x00000010: 41 42  AB", true, LeakLineKind::Data, true},
        LeakLineCase{"    data at 0x00000010: 20 20  \x20\x20", true, LeakLineKind::Data, true},
        LeakLineCase{"    (no call stack: the caller's frame record could not be read)", true,
                     LeakLineKind::NoStack, true}));

TEST(LeakReportJson, GroupsFramesAndDataInTheSchemasFields) {
    std::string fill;  // the fill of the block's unwritten bytes
    // The block has 40 bytes, of which the data line shows 32. Four are abcd, and the other 28 are
    // 0xCD, which is 205. The comma leads because the run follows the 100 in the expected text.
    for (int i = 0; i < 28; ++i) fill += ",205";
    Capture capture = ParseCapture(ReadFixture("leaks.txt"), "leaks.txt");
    auto json = nlohmann::ordered_json::parse(CaptureToJson(capture));
    ASSERT_EQ(json["leaks"].size(), 1u);
    const auto& report = json["leaks"][0];
    std::vector<std::string> keys;
    for (auto& item : report.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timeMs", "pid", "complete", "skippedLines", "blocks",
                                              "bytes", "callStacks", "groups", "runtime",
                                              "unrecorded", "heapNotListed"}));
    // groups[3] has index 4, since index counts from 1. The expected text is JSON, where a
    // backslash is doubled: the raw strings show it that way, and the ordinary literal in the
    // middle needs four for the same two.
    EXPECT_EQ(report["groups"][3].dump(),
              std::string(R"({"index":4,"blocks":1,"bytes":40,"firstNumber":6,"lastNumber":6,)"
                          R"("thread":392,"walked":true,"frames":[{"file":")") +
                  "Z:\\\\work\\\\wt\\\\leak-page\\\\tests\\\\checked\\\\leak_client.cpp" +
                  R"(","line":70,"function":"main"},{"file":"?","line":0,"function":"?"},)"
                  R"({"file":"?","line":0,"function":"?"},{"file":"?","line":0,"function":"?"},)"
                  R"({"file":"Z:\\work\\wt\\leak-page\\build\\bin\\checked\\dlls\\ntdll\\)"
                  R"(thread.c","line":269,"function":"call_thread_func"}],"data":{"address":)"
                  R"(16580304,"bytes":[97,98,99,100)" +
                  fill + R"(],"text":"abcd)" + std::string(28, '.') + R"("}})");
    Capture faults = ParseCapture(ReadFixture("leaks-faults.txt"), "f");
    auto faultJson = nlohmann::ordered_json::parse(CaptureToJson(faults));
    EXPECT_EQ(faultJson["leaks"][0]["runtime"].dump(), R"({"blocks":3,"bytes":112})");
    EXPECT_EQ(faultJson["leaks"][0]["unrecorded"], 12);
    // A report without the run-time line has null here, not an object of zeros.
    EXPECT_TRUE(faultJson["leaks"][1]["runtime"].is_null());
    // groups[1] is the one with index 3, because the group between was skipped. The capture ended
    // before its data line, so data is null.
    EXPECT_TRUE(faultJson["leaks"][1]["groups"][1]["data"].is_null());
    EXPECT_EQ(faultJson["leaks"][1]["groups"][0]["walked"], false);
}

}  // namespace
}  // namespace korvane::report
