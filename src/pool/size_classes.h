// size_classes.h - the 24 size classes and the request-size-to-class rule.
#ifndef KORVANE_SIZE_CLASSES_H
#define KORVANE_SIZE_CLASSES_H

#include <stdint.h>

#include "pool/fast_mem_pool.h"

// Block size of each class: 8, 16, then 1.5p and 2p for p = 16 ... 16,384.
// size_classes.cpp checks it against SizeToClass at compile time.
extern int nDumbAllocBlockSizes[korvane::pool::kClassCount];

namespace korvane::pool {

// A class's block size, from the exported table.
inline uint32_t BlockSizeOfClass(uint32_t sizeClass) {
    return static_cast<uint32_t>(nDumbAllocBlockSizes[sizeClass]);
}

// The smallest class whose block size is at least `size` (1 to 32,768),
// from the size's two highest bits: no loop, no table.
constexpr uint32_t SizeToClass(uint32_t size) {
    const uint32_t m = (size - 1) | 7;
    const uint32_t h = 31 ^ __builtin_clz(m);  // one bsr
    const uint32_t b = (m >> (h - 1)) & 1;
    const int32_t sizeClass = static_cast<int32_t>(2 * h + b) - 6;
    // Sizes 1 to 8 give m = 7 and so -1 above; they are class 0 (a cmov).
    return static_cast<uint32_t>(sizeClass < 0 ? 0 : sizeClass);
}

}  // namespace korvane::pool

#endif  // KORVANE_SIZE_CLASSES_H
