// size_classes.cpp - the exported size table, tied to SizeToClass.
#include "pool/size_classes.h"

// Listed once: the exported table is filled from it, the checks below read it
// (the exported one is writable data, which no constant expression may read).
#define KORVANE_BLOCK_SIZES                                                                      \
    8, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096, 6144, \
        8192, 12288, 16384, 24576, 32768

int nDumbAllocBlockSizes[korvane::pool::kClassCount] = {KORVANE_BLOCK_SIZES};

namespace korvane::pool {
namespace {

constexpr uint32_t kBlockSizes[] = {KORVANE_BLOCK_SIZES};
static_assert(sizeof kBlockSizes / sizeof kBlockSizes[0] == kClassCount, "one block size a class");
static_assert(kBlockSizes[kClassCount - 1] == kLargestPoolRequest,
              "the largest class holds the largest request");

// At every boundary: a class's own block size maps to it, one byte more to
// the next class, and the smallest request to the first.
constexpr bool ClassesMatchBlockSizes() {
    if (SizeToClass(1) != 0) return false;
    for (uint32_t c = 0; c < kClassCount; ++c) {
        if (SizeToClass(kBlockSizes[c]) != c) return false;
        if (c + 1 < kClassCount && SizeToClass(kBlockSizes[c] + 1) != c + 1) return false;
    }
    return true;
}
static_assert(ClassesMatchBlockSizes(), "SizeToClass gives the smallest class that holds a size");

}  // namespace
}  // namespace korvane::pool
