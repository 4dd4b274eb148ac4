// The capture's JSON: the documented schema, read back with nlohmann-json.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <iterator>
#include <string>
#include <vector>

#include "capture_fixtures.h"
#include "report/capture_json.h"
#include "report/capture_parser.h"

namespace korvane::report {
namespace {

using Json = nlohmann::json;

// Writes a capture out with CaptureToJson and reads the text back, so tests compare parsed values
// and malformed output throws here. The captures come from fixture files, from text built inside a
// test, or from messages fed to a CaptureParser as if live. Json keeps object keys sorted by name,
// which loses the order they were written in; tests that check field order therefore parse into
// nlohmann::ordered_json and list the names with Keys.
Json JsonOf(const Capture& capture) { return Json::parse(CaptureToJson(capture)); }

// Takes an ordered_json because items() then walks the fields in the order of the text. With the
// sorting Json type the names would come back alphabetically and could not be compared with the
// schema's order.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Pins names and order at three levels: the top object, a snapshot and its pool. A renamed, added
// or moved field fails here even if its value is right.
TEST(CaptureJson, HasTheSchemasFieldsInOrder) {
    Capture capture = ParseCapture(test::ReadFixture("demo.txt"), "demo.txt");
    auto json = nlohmann::ordered_json::parse(CaptureToJson(capture));
    EXPECT_EQ(Keys(json),
              (std::vector<std::string>{"format", "version", "source", "skippedRows", "log",
                                        "snapshots", "leaks", "crashes", "misuse"}));
    // A capture without crashes still has the field, as an empty array rather than null.
    EXPECT_EQ(json["crashes"], nlohmann::ordered_json::array());
    EXPECT_EQ(json["format"], "korvane-capture");
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["source"], "demo.txt");
    // An ASSERT, because the lines below index snapshots 2 and 3.
    ASSERT_EQ(json["snapshots"].size(), 4u);
    const auto& last = json["snapshots"][3];
    EXPECT_EQ(Keys(last), (std::vector<std::string>{"index", "kind", "label", "timeMs", "pid",
                                                    "complete", "skippedRows", "form", "sites",
                                                    "allocated", "pow2", "sizeClass", "pool"}));
    EXPECT_EQ(last["index"], 3);
    EXPECT_EQ(last["kind"], "allocation");
    EXPECT_EQ(last["label"], "demo: live memory by call site");
    // The saved demo has neither arrival times nor pid prefixes. Both fields are still written, as
    // null, so that they can't be mistaken for time 0 or process 0.
    EXPECT_TRUE(last["timeMs"].is_null());
    EXPECT_TRUE(last["pid"].is_null());
    EXPECT_EQ(last["complete"], true);
    EXPECT_EQ(last["form"], "tab");
    // The same three figures as the last line of kDemo in capture_parser_test.cpp, so a change to
    // demo.txt has to be made in both tests.
    EXPECT_EQ(last["allocated"], 107858);
    EXPECT_EQ(last["pow2"], 111968);
    EXPECT_EQ(last["sizeClass"], 109960);
    // Comparing the dump checks names, order and values of a row at once. Inside the raw string
    // each pair of backslashes is JSON's escape for one backslash in the path.
    EXPECT_EQ(last["sites"][0].dump(),
              R"({"file":"Z:\\work\\main\\demo\\textures.cpp","line":11,"maxBlock":65536,)"
              R"("blocks":4,"total":94208,"totalBefore":0})");
    const auto& pool = last["pool"];
    EXPECT_EQ(Keys(pool),
              (std::vector<std::string>{"chunks", "totalAllocated", "totalFree", "totalUtilisation",
                                        "totalFragmentation", "usedPageBytes"}));
    // The ratios are percentages with the report's own digits: 65536 - 63192 = 2344 bytes in use,
    // and 2344 / 65536 is 3.57666 %. They must come out of the conversion to double and back
    // unchanged.
    EXPECT_EQ(pool["chunks"][0].dump(),
              R"({"chunk":0,"size":24,"allocated":65536,"free":63192,"utilisation":3.57666,)"
              R"("fragmentation":0.0976562})");
    EXPECT_EQ(pool["totalAllocated"], 1048576);
    EXPECT_EQ(pool["usedPageBytes"], 69632);
    // Snapshot 2 is a pool report on its own. What it lacks is shown in two ways: single values
    // such as form and allocated are null, while the list of sites is an empty array.
    const auto& poolOnly = json["snapshots"][2];
    EXPECT_EQ(poolOnly["kind"], "pool");
    EXPECT_TRUE(poolOnly["form"].is_null());
    EXPECT_TRUE(poolOnly["allocated"].is_null());
    EXPECT_TRUE(poolOnly["sites"].is_array() && poolOnly["sites"].empty());
    // A log entry's text keeps its line end; a label, as in the check of the last snapshot above,
    // does not.
    EXPECT_EQ(json["log"][0].dump(),
              R"({"timeMs":null,"pid":null,"text":"demo: level loaded, 4 textures\n"})");
}

// Feeds the parser message by message with a time and a pid, so the fields that are null for the
// saved demo hold numbers here.
TEST(CaptureJson, LiveTimesAndPids) {
    CaptureParser parser("game.exe -x");
    parser.AddMessage("hello\n", 3, 42);
    // Only the title of a pool report, with nothing after it. Finish must still deliver the
    // snapshot it opened, marked as not complete.
    parser.AddMessage("memory blocks utilisation stats:\n", 9, 42);
    Capture capture = parser.Finish();
    Json json = JsonOf(capture);
    EXPECT_EQ(json["source"], "game.exe -x");
    EXPECT_EQ(json["log"][0]["timeMs"], 3);
    EXPECT_EQ(json["log"][0]["pid"], 42);
    // The snapshot's own first line came at 9; the message at 3 only supplies its label.
    EXPECT_EQ(json["snapshots"][0]["timeMs"], 9);
    EXPECT_EQ(json["snapshots"][0]["pid"], 42);
    EXPECT_EQ(json["snapshots"][0]["complete"], false);
    // The title alone is enough for a pool object to exist, but its totals were never read and so
    // are null, not 0.
    EXPECT_TRUE(json["snapshots"][0]["pool"]["totalAllocated"].is_null());
}

// A report with no other message before it (since its sender's previous
// one) has no label: null, which the page shows apart from an empty one.
TEST(CaptureJson, AnUnlabelledSnapshotsLabelIsNull) {
    // The shortest pool report used here: title, totals and used pages, with no chunk lines.
    const std::string pool =
        "memory blocks utilisation stats:\n"
        "Total allocated = 0, free = 0, utilisation = 0, fragmentation = 0\n"
        "Total bytes in used pages = 0\n";
    // Three reports with one log line between the first two. The third must not inherit "named",
    // since a label serves only the first report after it.
    const std::string text = pool + "named\n" + pool + pool;
    CaptureParser live("live");
    // Cuts the text into messages of one line each, line end included. The text has to end in a
    // line feed: otherwise find would return npos, end would wrap to 0 and the loop would start
    // over for ever.
    for (size_t at = 0, end; at < text.size(); at = end) {
        end = text.find('\n', at) + 1;
        live.AddMessage(text.substr(at, end - at), 0, 7);
    }
    // The same text goes in both ways, as a whole file and as live messages, and both must give
    // the same labels.
    const std::pair<const char*, std::string> outputs[] = {
        {"a saved capture", CaptureToJson(ParseCapture(text, "f"))},
        {"live messages", CaptureToJson(live.Finish())}};
    for (const auto& [what, out] : outputs) {
        SCOPED_TRACE(what);
        const Json json = Json::parse(out);
        ASSERT_EQ(json["snapshots"].size(), 3u);
        EXPECT_TRUE(json["snapshots"][0]["label"].is_null()) << json["snapshots"][0]["label"];
        EXPECT_EQ(json["snapshots"][1]["label"], "named");
        EXPECT_TRUE(json["snapshots"][2]["label"].is_null()) << json["snapshots"][2]["label"];
        // Looks at the raw text as well, to pin that the label is written out as null in its place
        // after kind.
        EXPECT_NE(out.find(R"({"index":0,"kind":"pool","label":null,)"), std::string::npos);
    }
}

// Rows that can't be read are counted, not dropped in silence, and figures that JSON can't express
// become null.
TEST(CaptureJson, ExtremeFiguresAndNaNAndSkippedCounts) {
    Json json = JsonOf(ParseCapture(test::ReadFixture("bad-rows.txt"), "b"));
    // The fixture holds one snapshot, so the count for the whole capture and the snapshot's own
    // count are both 5.
    EXPECT_EQ(json["skippedRows"], 5);
    const Json& s = json["snapshots"][0];
    EXPECT_EQ(s["skippedRows"], 5);
    // The name contains a real tab: it reads Z:\d, a tab, then ab.cpp. The table is tab-separated
    // too, so such a name must survive both the splitting of the row and JSON's escaping.
    EXPECT_EQ(s["sites"][1]["file"], "Z:\\d\tab.cpp");
    EXPECT_EQ(s["sites"][1]["total"], 2147483647);
    // The LL suffix keeps the literal signed where 2147483648 doesn't fit an int or a 32-bit long,
    // since the minus sign is applied only afterwards.
    EXPECT_EQ(s["sites"][2]["total"], -2147483648LL);
    EXPECT_TRUE(s["allocated"].is_null());
    // JSON has no notation for NaN, so the ratio is written as null.
    EXPECT_TRUE(s["pool"]["chunks"][0]["utilisation"].is_null()) << "NaN";
}

// Bytes that are not UTF-8 become U+FFFD; markup stays text for the page to
// escape; valid UTF-8 passes unchanged.
TEST(CaptureJson, FileNamesAndTextBecomeValidUtf8) {
    // Covers three places where foreign bytes can arrive: a log line that is also a label, a file
    // name in a table row, and the source name passed to ParseCapture.
    std::string text = "caf\xc3\xa9 \xff\xfe label\n" +
                       std::string(
                           "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n"
                           "Z:\\</script><b>&\"q\xe9\".cpp\t3\t1\t1\t1\t0\n");
    std::string out = CaptureToJson(ParseCapture(text, "src\x80"));
    Json json = Json::parse(out);  // throws on invalid UTF-8
    EXPECT_EQ(json["source"], "src\xef\xbf\xbd");
    // Each bad byte gets its own replacement character, so the two bytes ff fe become two, while
    // the valid pair c3 a9 before them is kept.
    EXPECT_EQ(json["log"][0]["text"], "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd label\n");
    EXPECT_EQ(json["snapshots"][0]["label"], "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd label");
    // The byte e9 would open a three-byte UTF-8 sequence, but a quote follows. Only e9 may be
    // replaced; swallowing the quote with it would change the name.
    EXPECT_EQ(json["snapshots"][0]["sites"][0]["file"], "Z:\\</script><b>&\"q\xef\xbf\xbd\".cpp");
}

// Compares the list lengths in the JSON with those in the Capture, so an entry lost in writing
// shows up whatever the fixture holds. The files are listed by hand: a new fixture is covered only
// once it is added here.
TEST(CaptureJson, EveryFixtureGivesValidJson) {
    for (const char* file :
         {"demo.txt", "demo-crlf.txt", "demo-prose.txt", "long-paths.txt", "long-paths-pid.txt",
          "huge-sizes.txt", "pool-worked.txt", "cut-short.txt", "interleaved-pid.txt",
          "bad-rows.txt", "growth-pid.txt", "leaks.txt", "leaks-pid.txt", "leaks-faults.txt",
          "leaks-older.txt", "leaks-huge.txt"}) {
        Capture capture = ParseCapture(test::ReadFixture(file), file);
        Json json;
        // The assignment sits inside the macro so that a parse error names the file, and json is
        // declared outside it so that the checks below can use the result.
        ASSERT_NO_THROW(json = JsonOf(capture)) << file;
        EXPECT_EQ(json["snapshots"].size(), capture.snapshots.size()) << file;
        EXPECT_EQ(json["log"].size(), capture.log.size()) << file;
        EXPECT_EQ(json["leaks"].size(), capture.leaks.size()) << file;
    }
}

// A Capture that never went through a parser: its lists must be written as empty arrays, not as
// null or left out.
TEST(CaptureJson, EmptyCapture) {
    Json json = JsonOf(Capture{});
    EXPECT_EQ(json["log"], Json::array());
    EXPECT_EQ(json["snapshots"], Json::array());
    EXPECT_EQ(json["leaks"], Json::array());
    EXPECT_EQ(json["skippedRows"], 0);
}

// The misuse reports, one entry a place: two identical double deletes (as
// KORVANE_REPORT_ALL=1 writes them) are one place counted twice, with its
// stack and story; another kind and another place stay apart; the counts
// line and the other lines end a report.
TEST(CaptureJson, MisuseIsListedOncePerPlaceByKindAndCount) {
    // One full report. Indentation carries its structure: the message starts at the margin, the
    // stack and the two story headings are indented by four spaces, and the frames under a heading
    // by eight.
    const std::string doubleDelete =
        "korvane: double delete of 0x00F4FFE0: the block (class 3, 32 bytes) is already free; "
        "ignored\n"
        "    Z:\\app\\a.cpp(13): Release\n"
        "    Z:\\app\\a.cpp(25): main\n"
        "    allocated by thread 748 as allocation number 1:\n"
        "        Z:\\app\\a.cpp(21): main\n"
        "    released by thread 748:\n"
        "        Z:\\app\\a.cpp(13): Release\n"
        "        Z:\\app\\a.cpp(22): main\n";
    // The last double delete repeats the message of the two before it, address included, and
    // differs only in its stack. It must still become an entry of its own, so the message alone
    // can't decide what is the same place.
    const std::string text =
        "korvane: invalid delete of 0x00A00010: not a block that Korvane.dll handed out; ignored\n"
        "    Z:\\app\\a.cpp(40): Free\n"
        "    (no allocation record of this block)\n" +
        doubleDelete + doubleDelete +
        "korvane: double delete of 0x00F4FFE0: the block (class 3, 32 bytes) is already free; "
        "ignored\n"
        "    Z:\\app\\a.cpp(30): Other\n"
        "program output\n"
        "korvane: misuse counts: double delete 3, invalid delete 1, write after delete 0, "
        "corrupted link 0, write past the end 0\n";
    const auto json =
        nlohmann::ordered_json::parse(CaptureToJson(ParseCapture(text, "misuse.txt")));
    const auto& misuse = json["misuse"];
    // Four reports, of which two are identical, leave three entries, in the order in which each
    // place first appeared.
    ASSERT_EQ(misuse.size(), 3u) << misuse.dump(1);
    EXPECT_EQ(Keys(misuse[0]), (std::vector<std::string>{"kind", "count", "message", "stack",
                                                         "allocated", "released"}));
    EXPECT_EQ(misuse[0]["kind"], "invalid delete");
    EXPECT_EQ(misuse[0]["count"], 1);
    // The line in brackets about the missing allocation record is not a frame, so it appears in
    // neither the stack nor the allocated list.
    EXPECT_EQ(misuse[0]["stack"], nlohmann::ordered_json::array({"Z:\\app\\a.cpp(40): Free"}));
    EXPECT_EQ(misuse[0]["allocated"], nlohmann::ordered_json::array());
    EXPECT_EQ(misuse[1]["kind"], "double delete");
    // 2 here and 1 for the other place add up to the 3 double deletes of the counts line, which
    // itself adds no entry.
    EXPECT_EQ(misuse[1]["count"], 2);
    EXPECT_EQ(
        misuse[1]["message"],
        "double delete of 0x00F4FFE0: the block (class 3, 32 bytes) is already free; ignored");
    EXPECT_EQ(misuse[1]["stack"], nlohmann::ordered_json::array(
                                      {"Z:\\app\\a.cpp(13): Release", "Z:\\app\\a.cpp(25): main"}));
    // Only the frames are kept, without their indentation; the heading with the thread and
    // allocation number is dropped.
    EXPECT_EQ(misuse[1]["allocated"], nlohmann::ordered_json::array({"Z:\\app\\a.cpp(21): main"}));
    EXPECT_EQ(misuse[1]["released"], nlohmann::ordered_json::array({"Z:\\app\\a.cpp(13): Release",
                                                                    "Z:\\app\\a.cpp(22): main"}));
    EXPECT_EQ(misuse[2]["kind"], "double delete");
    EXPECT_EQ(misuse[2]["count"], 1);
    EXPECT_EQ(misuse[2]["stack"], nlohmann::ordered_json::array({"Z:\\app\\a.cpp(30): Other"}));
}

// The overrun forms, one changed byte and more, the guarded block's write
// before its start too: each is a place of the kind the counts line counts
// it under, its message kept as written.
TEST(CaptureJson, OverrunFormsAreListedWithTheirMessages) {
    // The offsets count from the start of the block: 20 is the first byte after a 20-byte block,
    // and -1 the byte just before one.
    const std::string messages[] = {
        "write past the end of the 20-byte block at 0x00F40000 (class 2, 24 bytes): 1 byte "
        "changed, the first at "
        "offset 20",
        "write past the end of the 50-byte block at 0x00F50000 (class 5, 64 bytes): 2 bytes "
        "changed, the first at "
        "offset 52",
        "write past the end of the 13-byte block at 0x00D60FF0 (guarded block, 16 bytes): 1 byte "
        "changed, the first "
        "at offset 15",
        "write before the start of the 24-byte block at 0x00D60FE8: 1 byte changed, the first at "
        "offset -1",
        "write before the start of the 13-byte block at 0x00D70FF0: 2 bytes changed, the first at "
        "offset -1",
    };
    // Gives every message a stack frame with its own line number, 10 to 14, so that no two reports
    // share a place and each keeps a count of 1.
    std::string text;
    int line = 10;
    for (const std::string& message : messages)
        text +=
            "korvane: " + message + "\n    Z:\\app\\a.cpp(" + std::to_string(line++) + "): Give\n";
    const auto json =
        nlohmann::ordered_json::parse(CaptureToJson(ParseCapture(text, "overruns.txt")));
    const auto& misuse = json["misuse"];
    ASSERT_EQ(misuse.size(), std::size(messages)) << misuse.dump(1);
    for (size_t i = 0; i < std::size(messages); ++i) {
        SCOPED_TRACE(messages[i]);
        // Holds for the two "write before the start" messages as well: the kind is not simply the
        // message's opening words.
        EXPECT_EQ(misuse[i]["kind"], "write past the end");
        EXPECT_EQ(misuse[i]["count"], 1);
        // The message comes without the "korvane: " prefix and without its line end.
        EXPECT_EQ(misuse[i]["message"], messages[i]);
        EXPECT_EQ(misuse[i]["stack"].size(), 1u);
    }
}

}  // namespace
}  // namespace korvane::report
