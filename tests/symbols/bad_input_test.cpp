// Bad input to the symbol types through Korvane.dll: over-long texts for a
// CSymString, and addresses that no module can hold for GetSymbol. Guard
// bytes around every CSymString show that nothing is written outside it.
#include <gtest/gtest.h>

#include <windows.h>
#include <string.h>

#include <string>

#include "Korvane.h"

namespace {

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kRoom = 1023;

// A CSymString between two guard regions, all bytes set to the guard value.
struct Guarded {
    unsigned char before[64];
    CSymString text;
    unsigned char after[64];

    Guarded() { memset(static_cast<void*>(this), kGuard, sizeof *this); }
    bool GuardsIntact() const {
        for (unsigned char b : before)
            if (b != kGuard) return false;
        for (unsigned char b : after)
            if (b != kGuard) return false;
        return true;
    }
    // "?" followed by zero bytes up to the last one.
    bool IsUnresolvedMark() const {
        if (memcmp(text.szText, "?", 2) != 0) return false;
        for (size_t i = 2; i < sizeof text.szText; ++i)
            if (text.szText[i] != '\0') return false;
        return true;
    }
};

TEST(SymStringBadInput, FiveThousandCharactersAreCutAt1023AndNothingOutsideIsWritten) {
    std::string source(5000, ' ');
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i % 26);
    Guarded g;
    g.text.Set(source.c_str());
    EXPECT_EQ(std::string(g.text.szText), source.substr(0, kRoom));
    EXPECT_EQ(g.text.szText[kRoom], '\0');
    EXPECT_TRUE(g.GuardsIntact());
}

TEST(SymStringBadInput, AnUnterminatedSourceIsReadNoFurtherThan1023Characters) {
    // 1,023 characters without a terminator end right at a page that
    // cannot be read: reading one more byte would fault.
    char* pages =
        static_cast<char*>(VirtualAlloc(nullptr, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old));
    char* source = pages + 0x1000 - kRoom;
    memset(source, 'q', kRoom);
    Guarded g;
    g.text.Set(source);
    EXPECT_EQ(std::string(g.text.szText), std::string(kRoom, 'q'));
    EXPECT_TRUE(g.GuardsIntact());
    VirtualFree(pages, 0, MEM_RELEASE);
}

class GetSymbolBadAddress : public testing::TestWithParam<unsigned long> {};

TEST_P(GetSymbolBadAddress, ResolvesNothingAndReportsTrue) {
    CSymEngine& engine = GetSymEngine();
    ASSERT_NE(engine.hProcess, nullptr);
    Guarded module, file, symbol;
    struct {
        int before = 0x5A5A5A5A, line = -1, after = 0x5A5A5A5A;
    } line;
    EXPECT_TRUE(engine.GetSymbol(GetParam(), &module.text, &file.text, &line.line, &symbol.text));
    EXPECT_TRUE(module.IsUnresolvedMark()) << module.text.szText;
    EXPECT_TRUE(file.IsUnresolvedMark()) << file.text.szText;
    EXPECT_TRUE(symbol.IsUnresolvedMark()) << symbol.text.szText;
    EXPECT_EQ(line.line, 0);
    EXPECT_TRUE(module.GuardsIntact() && file.GuardsIntact() && symbol.GuardsIntact());
    EXPECT_EQ(line.before, 0x5A5A5A5A);
    EXPECT_EQ(line.after, 0x5A5A5A5A);
}

INSTANTIATE_TEST_SUITE_P(Addresses, GetSymbolBadAddress,
                         testing::Values(0ul, 0xFFFFFFFFul, 0x80000000ul, 0xC0000000ul,
                                         0xFFFF0000ul),
                         [](const testing::TestParamInfo<unsigned long>& info) {
                             char name[16];
                             snprintf(name, sizeof name, "At%08lX", info.param);
                             return std::string(name);
                         });

}  // namespace
