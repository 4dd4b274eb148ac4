// The size-class table and the size-to-class rule.
#include <gtest/gtest.h>

#include "pool/size_classes.h"

using korvane::pool::SizeToClass;

TEST(SizeClasses, TableIsEightSixteenThenOneAndAHalfAndTwiceEachPowerOfTwo) {
    std::vector<int> expected = {8, 16};
    // The loop visits the eleven powers 16 to 16384 and adds two sizes for each, which with the
    // two seeds gives 24: p = 16 adds 24 and 32, p = 16384 adds 24576 and 32768.
    for (int p = 16; p <= 16384; p *= 2) {
        expected.push_back(p + p / 2);
        expected.push_back(2 * p);
    }
    ASSERT_EQ(expected.size(), 24u);
    EXPECT_EQ(std::vector<int>(nDumbAllocBlockSizes, nDumbAllocBlockSizes + 24), expected);
}

TEST(SizeClasses, EverySizeMapsToTheSmallestClassThatHoldsIt) {
    // The expected class only moves forward, since sizes and table both ascend: at size 9 it steps
    // from class 0 (8 bytes) to class 1 (16 bytes).
    uint32_t smallest = 0;
    for (uint32_t size = 1; size <= 32768; ++size) {
        while (static_cast<uint32_t>(nDumbAllocBlockSizes[smallest]) < size) ++smallest;
        ASSERT_EQ(SizeToClass(size), smallest) << "size " << size;
    }
}

TEST(SizeClasses, WorkedValues) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {1, 0},    {8, 0},     {9, 1},     {16, 1},     {17, 2},     {24, 2},
        {25, 3},   {33, 4},    {49, 5},    {65, 6},     {100, 7},    {129, 8},
        {257, 10}, {4096, 17}, {4097, 18}, {24577, 23}, {32768, 23},
    };
    for (auto [size, sizeClass] : cases) EXPECT_EQ(SizeToClass(size), sizeClass) << size;
}
