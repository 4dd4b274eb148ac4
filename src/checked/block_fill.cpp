// block_fill.cpp - the fill test of large blocks, 16 bytes at a time where
// the processor has SSE2 (asked once), a word at a time where it has not.
#include "checked/block_fill.h"

#include <cpuid.h>
#include <emmintrin.h>

#include "module/compiler.h"

namespace korvane::pool::checked {

uint32_t FirstChangedByteOfWord(const void* word, uint32_t offset) {
    const uint8_t* bytes = static_cast<const uint8_t*>(word);
    uint32_t b = 0;
    while (b < 3 && bytes[b] == kFreeFillByte) ++b;
    return offset + b;
}

GuardDamage CountChangedGuard(const uint8_t* guard, uint32_t bytes) {
    GuardDamage damage{0, 0};
    for (uint32_t i = bytes; i-- > 0;) {
        if (guard[i] == kGuardByte) continue;
        ++damage.nChanged;
        damage.nFirst = i;
    }
    return damage;
}

namespace {

// 0 not asked yet, 1 present, 2 absent.
uint32_t sse2State;

bool HasSse2() {
    uint32_t state = __atomic_load_n(&sse2State, __ATOMIC_RELAXED);
    if (state == 0) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        state = __get_cpuid(1, &a, &b, &c, &d) && (d & bit_SSE2) ? 1 : 2;
        __atomic_store_n(&sse2State, state, __ATOMIC_RELAXED);
    }
    return state == 1;
}

uint32_t FirstChangedWordFrom(const void* block, uint32_t from, uint32_t size) {
    const uint32_t* words = static_cast<const uint32_t*>(block);
    for (uint32_t i = from / 4; i < size / 4; ++i)
        if (words[i] != kFreeFillWord) return FirstChangedByteOfWord(&words[i], i * 4);
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    for (uint32_t at = size & ~3u; at < size; ++at)  // a heap block's tail
        if (bytes[at] != kFreeFillByte) return at;
    return size;
}

__attribute__((target("sse2"))) uint32_t FirstOtherByteBySse2(const void* block, uint32_t from,
                                                              uint32_t size, uint8_t pattern) {
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    const __m128i fill = _mm_set1_epi8(static_cast<char>(pattern));
    uint32_t at = from;
    // 64 bytes a step, one mask and one branch for them: a step of 16 bytes
    // is bound by its own compare, mask and branch, not by the loads. The
    // step with a changed byte is searched again 16 bytes at a time.
    for (; at + 64 <= size; at += 64) {
        const __m128i* chunks = reinterpret_cast<const __m128i*>(bytes + at);
        const __m128i low = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(chunks), fill),
                                          _mm_cmpeq_epi8(_mm_loadu_si128(chunks + 1), fill));
        const __m128i high = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(chunks + 2), fill),
                                           _mm_cmpeq_epi8(_mm_loadu_si128(chunks + 3), fill));
        if (KORVANE_UNLIKELY(_mm_movemask_epi8(_mm_and_si128(low, high)) != 0xFFFF)) break;
    }
    for (; at + 16 <= size; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const int same = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, fill));
        if (KORVANE_UNLIKELY(same != 0xFFFF)) return at + __builtin_ctz(~same & 0xFFFF);
    }
    for (; at < size; ++at)
        if (bytes[at] != pattern) return at;
    return size;
}

uint32_t FirstOtherByte(const void* block, uint32_t size, uint8_t pattern) {
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    for (uint32_t at = 0; at < size; ++at)
        if (bytes[at] != pattern) return at;
    return size;
}

}  // namespace

GuardDamage CheckLargeGuard(const void* guard, uint32_t bytes) {
    const uint32_t first = HasSse2() ? FirstOtherByteBySse2(guard, 0, bytes, kGuardByte)
                                     : FirstOtherByte(guard, bytes, kGuardByte);
    if (first == bytes) return GuardDamage{0, 0};
    return CountChangedGuard(static_cast<const uint8_t*>(guard), bytes);
}

uint32_t FirstChangedByteOfLarge(const void* block, uint32_t from, uint32_t size) {
    return HasSse2() ? FirstOtherByteBySse2(block, from, size, kFreeFillByte)
                     : FirstChangedWordFrom(block, from, size);
}

}  // namespace korvane::pool::checked
