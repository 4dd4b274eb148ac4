// The checked build's fill patterns and fill test, over the class sizes that
// take each path (words, two words a step, the string store and the 64- and
// 16-byte tests, a change in each 16 bytes of a 64-byte step) and the bytes
// at their edges.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "checked/block_fill.h"

using namespace korvane::pool::checked;

namespace {

struct FillCase {
    uint32_t size;
    uint32_t changed;  // the byte written after the free fill
};

class FillTest : public testing::TestWithParam<FillCase> {};

}  // namespace

TEST_P(FillTest, FirstChangedByteIsFoundWhereverItIs) {
    const FillCase c = GetParam();
    std::vector<uint32_t> storage(c.size / 4 + 4, 0x11111111u);  // guard words after the block
    void* block = storage.data();
    FillFree(block, c.size);
    EXPECT_EQ(storage[0], 0x11111111u) << "the link word is left alone";
    EXPECT_EQ(FirstChangedByte(block, c.size), c.size) << "an intact fill";
    static_cast<unsigned char*>(block)[c.changed] = 0xDC;
    EXPECT_EQ(FirstChangedByte(block, c.size), c.changed);
    FillNew(block, c.size);
    for (uint32_t i = 0; i < c.size; ++i)
        ASSERT_EQ(static_cast<unsigned char*>(block)[i], 0xCD) << i;
    for (size_t w = c.size / 4; w < storage.size(); ++w)
        EXPECT_EQ(storage[w], 0x11111111u) << "guard " << w;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FillTest,
                         testing::Values(FillCase{8, 4}, FillCase{8, 7}, FillCase{24, 4},
                                         FillCase{24, 23}, FillCase{64, 63}, FillCase{64, 60},
                                         FillCase{96, 64}, FillCase{96, 95}, FillCase{96, 70},
                                         FillCase{4096, 4095}, FillCase{4096, 79},
                                         FillCase{4096, 85}, FillCase{4096, 105},
                                         FillCase{200, 196}, FillCase{32768, 32767},
                                         FillCase{32768, 16384}));
