// block_fill.cpp - the fill test of large blocks, 16 bytes at a time.
#include "pool/checked/block_fill.h"

#include <emmintrin.h>

namespace korvane::pool::checked {

// For a word already known to differ: the fourth byte is not tested, so 3 is the answer when the
// first three match.
uint32_t FirstChangedByteOfWord(const void* word, uint32_t offset) {
    const uint8_t* bytes = static_cast<const uint8_t*>(word);
    uint32_t b = 0;
    while (b < 3 && bytes[b] == kFreeFillByte) ++b;
    return offset + b;
}

// Returns `size` when every byte from `from` on still holds the fill.
__attribute__((target("sse2"))) uint32_t FirstChangedByteOfLarge(const void* block, uint32_t from,
                                                                 uint32_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    const __m128i fill = _mm_set1_epi8(static_cast<char>(kFreeFillByte));
    uint32_t at = from;
    for (; at + 16 <= size; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const int same = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, fill));
        // One mask bit per byte, set where it matches. If only byte 5 changed, the mask is 0xFFDF,
        // its inverse 0x20, and the lowest set bit 5.
        if (__builtin_expect(same != 0xFFFF, 0)) return at + __builtin_ctz(~same & 0xFFFF);
    }
    for (; at < size; ++at)
        if (bytes[at] != kFreeFillByte) return at;
    return size;
}

}  // namespace korvane::pool::checked
