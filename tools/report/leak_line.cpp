/*
 * Sorts one report line into a kind by its fixed words, then reads its figures or parts into a
 * LeakLine. Inside a group the indented forms are tried first, with a frame as the fallback; other
 * lines need the prefix. The kind is set before the figures are read, so a line with the right
 * words and a bad figure keeps its kind and has `parsed` false. Nothing is remembered between
 * lines: the caller tracks whether it is in a group.
 */
#include "report/leak_line.h"

#include "report/report_line.h"
#include "symbols/frame_forms.h"

namespace korvane::report {

namespace {
constexpr std::string_view kPrefix = "korvane: ";
constexpr std::string_view kIndent = "    ";
constexpr std::string_view kNoStack =
    "    (no call stack: the caller's frame record could not be read)";
constexpr std::string_view kHeapNotListed =
    "korvane: heap blocks not listed: their records were held by a thread that ended with the "
    "process";
constexpr std::string_view kRuntimeEnd = " held by the run-time library, not listed";
constexpr size_t kMaxDataBytes = 32;

bool StartsWith(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Upper case only: 'F' gives 15, while 'f' gives -1 like any other character outside the two
// ranges.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Eight digits of four bits fill the 32 exactly, so no shift loses a digit: "0000001F" gives 31.
// After a bad digit `value` holds a partial result.
bool ParseHex8(std::string_view text, uint32_t& value) {
    if (text.size() != 8) return false;
    value = 0;
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

void SetGroup(LeakGroup& group, uint32_t index, uint32_t blocks, uint32_t bytes, uint32_t first,
              uint32_t last, uint32_t thread) {
    group.index = index;
    group.blocks = blocks;
    group.bytes = bytes;
    group.firstNumber = first;
    group.lastNumber = last;
    group.thread = thread;
}

void RecogniseGroup(std::string_view body, LeakLine& line) {
    line.kind = LeakLineKind::Group;
    uint32_t f[7] = {};
    LeakGroup& group = line.group;
    // The range form has seven figures, the single form six. A single-number line fails the first
    // Scan after some figures are stored, and the second Scan stores from f[0] again; its one
    // number serves as first and last.
    if (Scan(body,
             "korvane: leak %u of %u: %u blocks, %u bytes, allocation numbers %u to %u, "
             "thread %u",
             nullptr, nullptr, f)) {
        SetGroup(group, f[0], f[2], f[3], f[4], f[5], f[6]);
    } else if (Scan(body,
                    "korvane: leak %u of %u: %u blocks, %u bytes, allocation number %u, "
                    "thread %u",
                    nullptr, nullptr, f)) {
        SetGroup(group, f[0], f[2], f[3], f[4], f[4], f[5]);
    } else {
        line.parsed = false;
        return;
    }
    line.groupCount = f[1];
}

// A frame's line after the indent, in the library's forms (frame_forms.h).
void RecogniseFrame(std::string_view rest, LeakLine& line) {
    line.kind = LeakLineKind::Frame;
    frames::ParsedFrame frame;
    line.parsed = frames::ParseFrameLine(rest, frame);
    if (!line.parsed) return;
    line.file = frame.sFile;
    line.line = frame.nLine;
    line.function = frame.sFunction;
    line.module = frame.sModule;
    line.offset = frame.nOffset;
}

// "data at 0xADDRESS:", then " HH" per byte, then two spaces and one
// character per byte.
void RecogniseData(std::string_view body, LeakLine& line) {
    line.kind = LeakLineKind::Data;
    constexpr std::string_view start = "    data at 0x";
    std::string_view rest = body.substr(start.size());
    line.parsed =
        rest.size() >= 9 && rest[8] == ':' && ParseHex8(rest.substr(0, 8), line.data.address);
    if (!line.parsed) return;
    rest.remove_prefix(9);
    std::string& bytes = line.data.bytes;
    // The text column opens with two spaces, so the second one fails the digit test and ends the
    // loop even where the text looks like hex: " 41 42  AB" gives two bytes and leaves "  AB".
    while (rest.size() >= 3 && rest[0] == ' ' && HexDigit(rest[1]) >= 0 && HexDigit(rest[2]) >= 0 &&
           bytes.size() < kMaxDataBytes) {
        bytes.push_back(static_cast<char>(HexDigit(rest[1]) << 4 | HexDigit(rest[2])));
        rest.remove_prefix(3);
    }
    // An address with nothing after the colon is a whole line; leftovers that are not bytes make
    // it unparsed.
    if (bytes.empty()) {
        line.parsed = rest.empty();
        return;
    }
    // Two bytes must leave four characters here. A 33rd byte stays in `rest` and fails this test.
    line.parsed = rest.size() == bytes.size() + 2 && StartsWith(rest, "  ");
    if (line.parsed) line.data.text = std::string(rest.substr(2));
}

void RecogniseIndented(std::string_view body, LeakLine& line) {
    if (body == kNoStack)
        line.kind = LeakLineKind::NoStack;
    else if (StartsWith(body, "    data at 0x"))
        RecogniseData(body, line);
    else
        RecogniseFrame(body.substr(kIndent.size()), line);
}

// `pattern` may hold at most three %u, the size of `figures`.
void RecogniseFigures(std::string_view body, LeakLineKind kind, std::string_view pattern,
                      LeakLine& line) {
    line.kind = kind;
    line.parsed = Scan(body, pattern, nullptr, nullptr, line.figures);
}
}  // namespace

LeakLine RecogniseLeakLine(std::string_view body, bool inGroup) {
    LeakLine line;
    if (inGroup && StartsWith(body, kIndent)) {
        RecogniseIndented(body, line);
        return line;
    }
    if (!StartsWith(body, kPrefix)) return line;
    // The run-time line has a figure right after the prefix, so its ending tells it. A prefixed
    // line that matches no form stays Other with `parsed` true.
    if (StartsWith(body, "korvane: leaks: "))
        RecogniseFigures(body, LeakLineKind::Summary,
                         "korvane: leaks: %u blocks, %u bytes, %u call stacks", line);
    else if (body == "korvane: no leaks")
        line.kind = LeakLineKind::NoLeaks;
    else if (StartsWith(body, "korvane: leak "))
        RecogniseGroup(body, line);
    else if (StartsWith(body, "korvane: unrecorded blocks: "))
        RecogniseFigures(body, LeakLineKind::Unrecorded,
                         "korvane: unrecorded blocks: %u (memory for their records was refused)",
                         line);
    else if (body == kHeapNotListed)
        line.kind = LeakLineKind::HeapNotListed;
    else if (EndsWith(body, kRuntimeEnd))
        RecogniseFigures(body, LeakLineKind::Runtime,
                         "korvane: %u blocks, %u bytes held by the run-time library, not listed",
                         line);
    return line;
}

}  // namespace korvane::report
