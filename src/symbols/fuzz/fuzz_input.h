// fuzz_input.h - the fuzzer's input: nine 32-bit section sizes, then the
// sections' bytes in that order (a size past the input's end is cut to it).
#ifndef KORVANE_SYMBOLS_FUZZ_FUZZ_INPUT_H
#define KORVANE_SYMBOLS_FUZZ_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include "symbols/dwarf_index.h"

namespace korvane::dwarf::fuzz {

constexpr uint32_t kSectionCount = 9;

inline Span* SectionSlot(Sections& sections, uint32_t n) {
    Span* slots[kSectionCount] = {&sections.info,   &sections.abbrev,   &sections.line,
                                  &sections.str,    &sections.lineStr,  &sections.addr,
                                  &sections.ranges, &sections.rngLists, &sections.strOffsets};
    return slots[n];
}

inline Sections SplitInput(const uint8_t* data, size_t size) {
    Sections sections;
    if (size < kSectionCount * 4) return sections;
    size_t at = kSectionCount * 4;
    for (uint32_t n = 0; n < kSectionCount; ++n) {
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= uint32_t(data[n * 4 + i]) << (8 * i);
        if (length > size - at) length = static_cast<uint32_t>(size - at);
        Span* slot = SectionSlot(sections, n);
        slot->pData = data + at;
        slot->nSize = length;
        at += length;
    }
    return sections;
}

}  // namespace korvane::dwarf::fuzz

#endif  // KORVANE_SYMBOLS_FUZZ_FUZZ_INPUT_H
