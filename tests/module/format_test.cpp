// The platform layer's two formatters under a client locale whose decimal
// point is a comma: the client's follows it, the library's own keeps the C
// locale's numbers with MinGW's exact rounding.
#include <gtest/gtest.h>
#include <locale.h>
#include <malloc.h>
#include <math.h>
#include <stdarg.h>
#include <windows.h>

#include <string>

#include "module/platform.h"

using namespace korvane;

namespace {

// msvcrt.dll under Wine knows the Windows names ("German_Germany.1252",
// "German", "deu") and "de_DE", not "de-DE" or "de_DE.UTF-8".
class CommaLocale : public ::testing::Test {
protected:
    // A null result means the locale is unknown here; the fatal assertion then skips the test's
    // body, which would prove nothing under a decimal point.
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "German_Germany.1252"), nullptr); }
    // The locale is process-wide, so later tests need it put back.
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

void FormatInto(char* text, uint32_t room, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    os::FormatBoundedCLocale(text, room, format, arguments);
    va_end(arguments);
}
// A template, since C variadic arguments cannot be handed on to another variadic function; the
// pack is expanded into a fresh call instead.
template <typename... Values>
std::string Library(const char* format, Values... values) {
    char text[256];
    FormatInto(text, sizeof text, format, values...);
    return text;
}

std::string Client(const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    os::FormatBounded(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// Busy blocks and their bytes in the run-time library's heap.
struct HeapFigures {
    uint32_t blocks = 0, bytes = 0;
    bool operator==(const HeapFigures& other) const {
        return blocks == other.blocks && bytes == other.bytes;
    }
};
// Walks the heap under its lock, so no other thread can change it midway. The zeroed entry makes
// HeapWalk start at the first block, and the loop ends when it returns false.
HeapFigures RuntimeHeap() {
    HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
    HeapFigures figures;
    PROCESS_HEAP_ENTRY entry = {};
    HeapLock(heap);
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) ++figures.blocks, figures.bytes += entry.cbData;
    HeapUnlock(heap);
    return figures;
}

}  // namespace

TEST_F(CommaLocale, ClientFormatterFollowsTheLocale) {
    EXPECT_EQ(Client("utilisation = %g, fragmentation = %g", 3.57666, 0.09765625),
              "utilisation = 3,57666, fragmentation = 0,0976562");
}

TEST_F(CommaLocale, LibraryFormatterPrintsTheCLocalesNumbers) {
    EXPECT_EQ(Library("utilisation = %g, fragmentation = %g\n", 3.57666, 0.09765625),
              "utilisation = 3.57666, fragmentation = 0.0976562\n");
    // Exponents have two digits, as in 1.5e-07, where msvcrt's own formatting writes three.
    EXPECT_EQ(Library("%g|%g|%g|%g", 100.0, 0.00101725, 1.5e-7, -2.5e20),
              "100|0.00101725|1.5e-07|-2.5e+20");
    // Zero padding goes between sign and digits: -2.25 in width 8 becomes -0002.25.
    EXPECT_EQ(Library("[%8.3f][%-9.2e][%+G][%08.2f]", 3.14159, 1234.5, 0.5, -2.25),
              "[   3.142][1.23e+03 ][+0.5][-0002.25]");
    // The # flag keeps the point and trailing zeros; 2.5 is a tie and rounds to the even 2.
    EXPECT_EQ(Library("%#.0f %#g %.0f", 3.0, 2.0, 2.5), "3. 2.00000 2");
    // Each * takes an int ahead of its value, and a negative precision counts as none, hence six
    // decimals for 0.25.
    EXPECT_EQ(Library("[%*.*f][%-*g][%.*f]", 8, 2, 3.14159, 6, 0.5, -1, 0.25),
              "[    3.14][0.5   ][0.250000]");
    EXPECT_EQ(Library("%Lg %a %A", 2.5L, 1.5, -0.75), "2.5 0x1.8p+0 -0X1.8P-1");
    // Only the first nine characters are compared, which leaves out how the NaN is spelled.
    EXPECT_EQ(Library("%g %f %G", INFINITY, -INFINITY, NAN).substr(0, 9), "inf -inf ");
}

TEST_F(CommaLocale, LibraryFormatterPassesEverythingElseAsTheClientsDoes) {
    // The path holds a comma that must survive as text, and the 64-bit values sit before the last
    // string, so reading one at the wrong width would spoil it.
    const char* format = "%s(%d): %u %5d|%-4d|%c %08X %x %lld %I64d %%%s";
    const long long big = 1LL << 40;
    EXPECT_EQ(Library(format, "Z:\\a,b\\c.cpp", -7, 4000000000u, 42, 3, 'k', 0xBEEFu, 255u, big,
                      big, "end"),
              Client(format, "Z:\\a,b\\c.cpp", -7, 4000000000u, 42, 3, 'k', 0xBEEFu, 255u, big, big,
                     "end"));
    EXPECT_EQ(Library("%'d|%p", 1234567, reinterpret_cast<void*>(0x1234)),
              Client("%d|%p", 1234567, reinterpret_cast<void*>(0x1234)));
    // A conversion it does not know ends the walk; the rest goes out as written.
    EXPECT_EQ(Library("a %d %y %d", 1, 2), "a 1 %y %d");
}

TEST_F(CommaLocale, LibraryFormatterCutsToTheRoomAndWritesNoFurther) {
    struct Case {
        uint32_t room;
        const char* expected;
    };
    // The whole text, "ab 3.57666 xyz", has 14 characters. Room includes the terminator, so 6
    // keeps five of them, "ab 3.", and cuts inside the number.
    for (Case c : {Case{1, ""}, Case{4, "ab "}, Case{6, "ab 3."}, Case{9, "ab 3.576"},
                   Case{13, "ab 3.57666 x"}}) {
        char text[16];
        // The filler shows any write at or past the given room.
        memset(text, '#', sizeof text);
        FormatInto(text, c.room, "ab %g xyz", 3.57666);
        EXPECT_STREQ(text, c.expected) << "room " << c.room;
        for (uint32_t i = c.room; i < sizeof text; ++i)
            EXPECT_EQ(text[i], '#') << "room " << c.room << " byte " << i;
    }
    // With no room, not even a terminator may be written.
    char untouched = '#';
    FormatInto(&untouched, 0, "%g", 1.0);
    EXPECT_EQ(untouched, '#');
}

TEST_F(CommaLocale, LibraryFormatterAllocatesNothing) {
    char text[512];
    // Equal figures afterwards mean that the hundred rounds left no block behind, not even a
    // buffer kept from the first call.
    const HeapFigures before = RuntimeHeap();
    for (int i = 0; i < 100; ++i)
        FormatInto(text, sizeof text, "%d %s %g %.17g %e %f %a", i, "text", 1.0 / (i + 3),
                   1e300 / (i + 1), 2.5e-300 * i, 1e15 + i, 0.1 * i);
    EXPECT_TRUE(RuntimeHeap() == before);
}
