// block_fill.h - the checked build's fill patterns: 0xCD over a block that
// is handed out, 0xDD past the link word of a free one, and the test that a
// free block still holds its fill; and the guard, 0xFD, over the bytes
// between a request's end and its block's end. Block sizes are multiples of 8, so all
// of it works in 32-bit words; large blocks use the string store and, for
// the test, SSE2 where the processor has it.
#ifndef KORVANE_CHECKED_BLOCK_FILL_H
#define KORVANE_CHECKED_BLOCK_FILL_H

#include <stdint.h>

#include "module/compiler.h"

namespace korvane::pool::checked {

constexpr uint32_t kNewFillWord = 0xCDCDCDCDu;
constexpr uint32_t kFreeFillWord = 0xDDDDDDDDu;
constexpr uint8_t kFreeFillByte = 0xDD;
constexpr uint32_t kSmallBlockBytes = 64;

// Inside a loop of fill stores: the loop stays one. GCC would otherwise
// make it a call of the run-time's memset (Wine's is slow, and a call on
// every take and release) or a string store, whose start costs more than
// the few stores of a small block.
template <class T>
KORVANE_ALWAYS_INLINE void KeepStores(T*& at) {
    __asm__("" : "+r"(at));
}

// `bytes` a multiple of 8: two words a step.
inline void FillPairs(uint32_t* words, uint32_t word, uint32_t bytes) {
    if (bytes <= kSmallBlockBytes) {
        for (uint32_t* end = words + bytes / 4; words != end; words += 2) {
            words[0] = word;
            words[1] = word;
            KeepStores(words);
        }
        return;
    }
    uint32_t count = bytes / 4;
    __asm__ volatile("rep stosl" : "+D"(words), "+c"(count) : "a"(word) : "memory");
}

inline void FillNew(void* block, uint32_t size) {
    FillPairs(static_cast<uint32_t*>(block), kNewFillWord, size);
}

inline void FillFree(void* block, uint32_t size) {
    uint32_t* words = static_cast<uint32_t*>(block);
    words[1] = kFreeFillWord;
    FillPairs(words + 2, kFreeFillWord, size - 8);
}

// Offset of the first byte past the link word that is not 0xDD, from `from`
// (a multiple of 4) on; `size` when there is none.
uint32_t FirstChangedByteOfLarge(const void* block, uint32_t from, uint32_t size);

uint32_t FirstChangedByteOfWord(const void* word, uint32_t offset);

inline uint32_t FirstChangedByte(const void* block, uint32_t size) {
    const uint32_t* words = static_cast<const uint32_t*>(block);
    if (KORVANE_UNLIKELY(words[1] != kFreeFillWord)) return FirstChangedByteOfWord(&words[1], 4);
    const uint32_t small = size <= kSmallBlockBytes ? size : kSmallBlockBytes;
    for (uint32_t i = 2; i < small / 4; i += 2) {
        if (KORVANE_LIKELY(((words[i] ^ kFreeFillWord) | (words[i + 1] ^ kFreeFillWord)) == 0))
            continue;
        return words[i] != kFreeFillWord ? FirstChangedByteOfWord(&words[i], i * 4)
                                         : FirstChangedByteOfWord(&words[i + 1], i * 4 + 4);
    }
    return size <= kSmallBlockBytes ? size : FirstChangedByteOfLarge(block, kSmallBlockBytes, size);
}

// The guard behind a request: a pool block's slack (its class's size less
// the request), and the bytes a heap request grows by.
constexpr uint8_t kGuardByte = 0xFD;
constexpr uint32_t kGuardWord = 0xFDFDFDFDu;
constexpr uint32_t kHeapGuardBytes = 16;

// Any start and length: bytes up to a word boundary, the words by the string
// store, then the tail (the run-time's memset is a call, and Wine's is slow).
// A few words are stored one by one: the string store's start-up costs more
// than the 8 bytes of slack that most blocks have.
inline void FillBytes(void* start, uint32_t word, uint32_t bytes) {
    uint8_t* at = static_cast<uint8_t*>(start);
    for (; bytes != 0 && (reinterpret_cast<uintptr_t>(at) & 3) != 0; --bytes, KeepStores(at))
        *at++ = static_cast<uint8_t>(word);
    uint32_t words = bytes / 4;
    if (words <= kSmallBlockBytes / 4) {
        for (; words != 0; --words, at += 4, KeepStores(at))
            *reinterpret_cast<uint32_t*>(at) = word;
    } else {
        __asm__ volatile("rep stosl" : "+D"(at), "+c"(words) : "a"(word) : "memory");
    }
    for (bytes &= 3; bytes != 0; --bytes, KeepStores(at)) *at++ = static_cast<uint8_t>(word);
}

inline void FillGuard(void* guard, uint32_t bytes) { FillBytes(guard, kGuardWord, bytes); }

// What a write past the end changed: how many guard bytes, the first's
// offset into the guard.
struct GuardDamage {
    uint32_t nChanged;  // 0: intact
    uint32_t nFirst;
};

GuardDamage CountChangedGuard(const uint8_t* guard, uint32_t bytes);
// Over 64 bytes: 16 at a time where the processor has SSE2.
GuardDamage CheckLargeGuard(const void* guard, uint32_t bytes);

// Words where they are aligned; the bytes are counted only once one differs.
inline GuardDamage CheckGuard(const void* guard, uint32_t bytes) {
    if (bytes > kSmallBlockBytes) return CheckLargeGuard(guard, bytes);
    const uint8_t* at = static_cast<const uint8_t*>(guard);
    const uint8_t* end = at + bytes;
    while (at < end && (reinterpret_cast<uintptr_t>(at) & 3) != 0)
        if (*at++ != kGuardByte)
            return CountChangedGuard(static_cast<const uint8_t*>(guard), bytes);
    for (; at + 4 <= end; at += 4)
        if (*reinterpret_cast<const uint32_t*>(at) != kGuardWord)
            return CountChangedGuard(static_cast<const uint8_t*>(guard), bytes);
    for (; at < end; ++at)
        if (*at != kGuardByte) return CountChangedGuard(static_cast<const uint8_t*>(guard), bytes);
    return GuardDamage{0, 0};
}

// A block handed out for `requested` bytes (a size of 0 is served as 1):
// 0xCD over them, 0xFD from there to the block's end.
inline void FillNewWithGuard(void* block, uint32_t requested, uint32_t size) {
    if (KORVANE_LIKELY(requested >= size)) return FillNew(block, size);
    const uint32_t served = requested != 0 ? requested : 1;
    const uint32_t whole = served & ~7u;  // FillNew's unit is 8 bytes
    FillNew(block, whole);
    uint8_t* bytes = static_cast<uint8_t*>(block);
    for (uint8_t* at = bytes + whole; at != bytes + served; ++at, KeepStores(at))
        *at = static_cast<uint8_t>(kNewFillWord);
    FillGuard(bytes + served, size - served);
}

// A released heap block's fill, over any number of bytes.
inline void FillReleased(void* block, uint32_t bytes) { FillBytes(block, kFreeFillWord, bytes); }

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_BLOCK_FILL_H
