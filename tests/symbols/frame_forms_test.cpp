// The frame's home (symbols/frame_forms.h): its writer against the printf
// form the reports wrote before, the parser against the writer on a table
// of frames, and the address rule on a real return address of this program.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "Korvane.h"
#include "module/platform.h"
#include "symbols/frame_forms.h"
#include "symbols/symbol_lookup.h"

namespace {

using korvane::frames::FrameText;
using korvane::frames::LookUpAddress;
using korvane::frames::ParsedFrame;
using korvane::frames::ParseFrameLine;
using korvane::frames::WriteFrameLine;

// Checks written frame lines against expected text, reads them back through the parser, and tests
// which address a frame is looked up at. FrameTable feeds both the byte comparison and the
// read-back, so a row added there has to hold when cut to a small room and when written whole.
// Written and Printed produce the two texts that are compared. The return address test must run
// CallThenStore before it reads callLine and nextLine, since that call fills them.
struct Frame {
    std::string file;
    int32_t line;
    std::string function;
};

// The row whose function is "a name(9): with a line form inside" makes the parser split at the
// first "(number): ", while "copy (2)\src(3)\app.cpp" shows that a bracketed number without the
// colon and space after it is still part of the path.
std::vector<Frame> FrameTable() {
    std::string longPath = "Z:\\work\\";
    while (longPath.size() < 1000) longPath += "a folder with spaces (x86)\\";
    return {
        {"Z:\\checkout\\demo\\main.cpp", 42, "main"},
        {"?", 0, "?"},
        {"dlls\\ntdll\\thread.c", 1, "RtlUserThreadStart"},
        {longPath + "file.cpp", 1023, std::string(1023, 'f')},
        {"C:\\Program Files (x86)\\copy (2)\\src(3)\\app.cpp", 7, "game::World::Update"},
        {"Z:\\src\\x.cpp", 12, "std::map<int, std::pair<int, int> >::operator[]"},
        {"Z:\\src\\x.cpp", 13, "`anonymous namespace'::Callback(int): inner"},
        {"Z:\\src\\x.cpp", 14, "operator()"},
        {"Z:\\src\\x.cpp", 15, "a name(9): with a line form inside"},
        {"Z:\\src\\x.cpp", -1, "unfilled"},
        {"Z:\\src\\x.cpp", INT32_MAX, "last"},
        {"Z:\\src\\x.cpp", INT32_MIN, "first"},
        {"", 0, ""},
    };
}

std::string Printed(uint32_t room, const char* format, ...) {
    std::string text(room, '\x7F');
    va_list arguments;
    va_start(arguments, format);
    korvane::os::FormatBoundedCLocale(&text[0], room, format, arguments);
    va_end(arguments);
    // Drops the filler after the terminator, so only the formatted text is compared.
    return text.substr(0, strlen(text.c_str()));
}

std::string Written(uint32_t room, const char* indent, const Frame& frame) {
    // The extra byte at target[room] is a guard: it keeps its 0x7F only if the writer stays within
    // room, terminator included.
    std::vector<char> target(room + 1, '\x7F');
    const uint32_t length =
        WriteFrameLine(target.data(), room, indent, FrameText{frame.file.c_str(), frame.line, frame.function.c_str()});
    EXPECT_EQ(target[room], '\x7F') << "wrote past its room";
    // The returned length is that of the cut text, without the terminator.
    EXPECT_EQ(length, strlen(target.data()));
    return std::string(target.data());
}

// The reports wrote "%s(%d): %s\n" after their indent through the library's
// formatter, cut to room - 1: the writer gives the same bytes.
TEST(FrameForms, WriterWritesThePrintfFormCutAlike) {
    for (const Frame& frame : FrameTable()) {
        // A room of 1 holds just the terminator, so both sides must give an empty string.
        for (uint32_t room : {2200u, 2048u, 1030u, 40u, 12u, 5u, 2u, 1u}) {
            for (const char* indent : {"    ", "        "}) {
                const std::string format = std::string(indent) + "%s(%d): %s\n";
                EXPECT_EQ(Written(room, indent, frame),
                          Printed(room, format.c_str(), frame.file.c_str(), frame.line, frame.function.c_str()))
                    << "room " << room << ", function " << frame.function.substr(0, 60);
            }
        }
    }
}

TEST(FrameForms, ParserReadsBackWhatTheWriterWrote) {
    for (const Frame& frame : FrameTable()) {
        // 4096 exceeds the longest line of the table; a cut line would lose its newline and could
        // not be read back whole.
        const std::string line = Written(4096, "    ", frame);
        ASSERT_EQ(line.substr(0, 4), "    ");
        ASSERT_EQ(line.back(), '\n');
        ParsedFrame parsed;
        // Takes off the four indent characters and the newline, hence size - 5: the parser gets
        // the bare form.
        ASSERT_TRUE(ParseFrameLine(std::string_view(line).substr(4, line.size() - 5), parsed)) << line;
        EXPECT_EQ(parsed.sFile, frame.file);
        EXPECT_EQ(parsed.nLine, frame.line);
        EXPECT_EQ(parsed.sFunction, frame.function);
    }
}

TEST(FrameForms, ParserRefusesTextsOfNoForm) {
    // 2147483648 and -2147483649 lie one step outside int32_t, whose two limits FrameTable
    // requires to be accepted.
    for (const char* text : {"", "main", "x.cpp: main", "x.cpp(): main", "x.cpp(-): main", "x.cpp(12) : main",
                             "x.cpp(12):main", "x.cpp(1 2): main", "x.cpp(+12): main", "x.cpp(2147483648): main",
                             "x.cpp(-2147483649): main", "x.cpp(123456789012): main", "x.cpp(0x10): main",
                             "x.cpp(12", "(a): (b): c"}) {
        ParsedFrame parsed;
        EXPECT_FALSE(ParseFrameLine(text, parsed)) << text;
    }
}

TEST(FrameForms, ModuleLineRoundTrips) {
    using korvane::frames::LineWriter;
    using korvane::frames::ModuleFrameText;
    struct Case {
        ModuleFrameText frame;
        const char* line;
    };
    // The offset is upper-case hex without padding. "my app+1.dll" has a plus of its own and "a:
    // b" a separator of its own, and neither may move the split.
    const Case cases[] = {{{"app.exe", 0x152A, "?"}, "app.exe+0x152A: ?"},
                          {{"kernel32.dll", 0, "Sleep"}, "kernel32.dll+0x0: Sleep"},
                          {{"my app+1.dll", 0xFFFFFFFF, "a: b"}, "my app+1.dll+0xFFFFFFFF: a: b"},
                          {{"?", 0x12345678, "?"}, "?+0x12345678: ?"}};
    for (const Case& c : cases) {
        char text[64];
        LineWriter line(text, sizeof text);
        korvane::frames::WriteModuleLine(line, c.frame);
        EXPECT_STREQ(text, c.line);
        ParsedFrame parsed;
        ASSERT_TRUE(ParseFrameLine(text, parsed)) << text;
        EXPECT_EQ(parsed.sModule, c.frame.szModule);
        EXPECT_EQ(parsed.nOffset, c.frame.nOffset);
        EXPECT_EQ(parsed.sFunction, c.frame.szFunction);
        // An empty sFile tells a module line from a source line after parsing.
        EXPECT_TRUE(parsed.sFile.empty());
    }
    // Nine hex digits overflow the 32-bit offset, and lower-case digits are refused because the
    // writer gives upper case.
    for (const char* text : {"app.exe+0x: f", "app.exe+0x1G: f", "+0x10: f", "app.exe+0x123456789: f",
                             "app.exe+0x10 f", "app.exe+0xa: f"}) {
        ParsedFrame parsed;
        EXPECT_FALSE(ParseFrameLine(text, parsed)) << text;
    }
}

// ---- The address rule --------------------------------------------------------
// The call's return address is the first instruction of the next line's
// code; looked up as a return address it names the call's own line.
volatile uint32_t sink;

__attribute__((noinline)) uint32_t ReturnAddress() {
    // The empty volatile asm counts as a side effect, which keeps the compiler from dropping or
    // merging calls to this function.
    __asm__ volatile("");
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

int callLine, nextLine;

__attribute__((noinline)) uint32_t CallThenStore() {
    // The call must share a source line with __LINE__; split in two, callLine would name the wrong
    // line.
    callLine = __LINE__; const uint32_t at = ReturnAddress();
    nextLine = __LINE__; sink = 7;
    return at;
}

int LineAt(uint32_t address) {
    CSymString file;
    // Stays 0 when the lookup fills in no line, which matches neither recorded line.
    int line = 0;
    korvane::symbols::LookUpSymbol(nullptr, address, nullptr, &file, &line, nullptr);  // the DWARF reader's answer
    return line;
}

TEST(FrameForms, ReturnAddressIsLookedUpAtTheCall) {
    const uint32_t returnAddress = CallThenStore();
    // Without this the next check could pass with no adjustment made, if the return address
    // already fell on the call's line.
    ASSERT_EQ(LineAt(returnAddress), nextLine) << "the fixture's call no longer ends its line";
    EXPECT_EQ(LineAt(LookUpAddress(returnAddress, korvane::frames::kReturnFrame)), callLine);
    EXPECT_EQ(LookUpAddress(returnAddress, korvane::frames::kExecutingFrame), returnAddress);
    // Zero stays zero instead of wrapping round to the top of the address space.
    EXPECT_EQ(LookUpAddress(0, korvane::frames::kReturnFrame), 0u);
}

TEST(FrameForms, AWalkFromAContextStartsAtItsOwnInstruction) {
    EXPECT_EQ(korvane::frames::WalkedFrameKind(0), korvane::frames::kExecutingFrame);
    for (uint32_t index : {1u, 2u, 39u}) EXPECT_EQ(korvane::frames::WalkedFrameKind(index), korvane::frames::kReturnFrame);
}

}  // namespace
