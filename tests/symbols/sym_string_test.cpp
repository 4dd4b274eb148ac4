// CSymString and SCallStackEntry: the header-defined parts of the symbol
// types.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "Korvane.h"

namespace {

constexpr size_t kRoom = 1023;  // characters a CSymString holds

// A string whose every byte is 'x', so that untouched bytes show.
CSymString Marked() {
    // The other bytes are filled next by memset, which covers the whole array whatever the
    // constructor left in it.
    CSymString text;
    // This overwrites the terminator too, so a Set that wrote only the characters and one zero
    // would leave 'x' bytes for the test's loop to find.
    memset(text.szText, 'x', sizeof text.szText);
    return text;
}

// keptLength is the smaller of sourceLength and kRoom: sources of 1024 and 4000 characters both
// keep 1023.
struct SetCase {
    size_t sourceLength;
    size_t keptLength;
};

void PrintTo(const SetCase& c, std::ostream* out) { *out << c.sourceLength << " characters"; }

class SymStringSet : public testing::TestWithParam<SetCase> {};

TEST_P(SymStringSet, KeepsAtMost1023CharactersAndZeroFillsTheRest) {
    const SetCase c = GetParam();
    std::string source(c.sourceLength, 'a');
    // The letters cycle, so a copy that shifted or repeated characters would differ from the
    // expected prefix; a run of one letter could hide that.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);

    CSymString text = Marked();
    text.Set(source.c_str());

    EXPECT_EQ(std::string(text.szText), source.substr(0, c.keptLength));
    // Starting at keptLength takes in the terminator itself, even when the text fills all its
    // room.
    for (size_t i = c.keptLength; i < sizeof text.szText; ++i)
        ASSERT_EQ(text.szText[i], '\0') << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, SymStringSet,
                         testing::Values(SetCase{0, 0}, SetCase{1, 1},
                                         SetCase{kRoom - 1, kRoom - 1}, SetCase{kRoom, kRoom},
                                         SetCase{kRoom + 1, kRoom}, SetCase{4000, kRoom}),
                         [](const testing::TestParamInfo<SetCase>& info) {
                             return "Source" + std::to_string(info.param.sourceLength);
                         });

TEST(SymString, ShorterTextReplacesALongerOneWhole) {
    CSymString text;
    text.Set(std::string(kRoom, 'z').c_str());
    text.Set("?");
    EXPECT_EQ(memcmp(text.szText, "?\0", 2), 0);
    // Writing just "?" and a terminator would leave the earlier 'z' characters from byte 2
    // onwards.
    for (size_t i = 1; i < sizeof text.szText; ++i) ASSERT_EQ(text.szText[i], '\0') << "byte " << i;
}

TEST(SymString, SettingFromItsOwnTextKeepsIt) {
    CSymString text;
    text.Set("Z:\\dir\\file.cpp");
    // Source and destination are the same buffer here, so clearing it before reading the source
    // would lose the text.
    text.Set(text.szText);
    EXPECT_STREQ(text.szText, "Z:\\dir\\file.cpp");
}

TEST(CallStackEntry, DefaultIsAnUnfilledEntry) {
    SCallStackEntry entry;
    EXPECT_EQ(entry.nAddress, 0u);
    EXPECT_STREQ(entry.sFile.szText, "");
    EXPECT_STREQ(entry.sFunction.szText, "");
    // No source line has the number -1, so an unfilled entry can't be taken for a real position.
    EXPECT_EQ(entry.nLine, -1);
}

}  // namespace
