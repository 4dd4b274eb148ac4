// synthetic_dwarf.h - a small DWARF 4 unit written by hand, with the links
// that a hostile module could make loop: a specification that names itself,
// and an abstract origin and a specification that name each other. For the
// fuzzer's seeds and the reader's tests (std::vector is fine here: neither
// runs inside the library).
#ifndef KORVANE_SYMBOLS_FUZZ_SYNTHETIC_DWARF_H
#define KORVANE_SYMBOLS_FUZZ_SYNTHETIC_DWARF_H

#include <stdint.h>

#include <string>
#include <vector>

namespace korvane::dwarf::synthetic {

using Bytes = std::vector<uint8_t>;

inline void U8(Bytes& b, uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
inline void U16(Bytes& b, uint32_t v) {
    U8(b, v);
    U8(b, v >> 8);
}
inline void U32(Bytes& b, uint32_t v) {
    U16(b, v);
    U16(b, v >> 16);
}
inline void Uleb(Bytes& b, uint64_t v) {
    do {
        uint8_t byte = v & 0x7f;
        v >>= 7;
        if (v) byte |= 0x80;
        b.push_back(byte);
    } while (v);
}
inline void Sleb(Bytes& b, int64_t v) {
    for (bool more = true; more;) {
        uint8_t byte = v & 0x7f;
        v >>= 7;
        more = !((v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40)));
        b.push_back(more ? byte | 0x80 : byte);
    }
}
inline void Str(Bytes& b, const char* s) {
    while (*s) b.push_back(static_cast<uint8_t>(*s++));
    b.push_back(0);
}
inline void Patch32(Bytes& b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Unit {
    Bytes info, abbrev, line, ranges;
};

// Addresses: "n::Declared" at 0x401000-0x401010 (lines 1 to 3 of
// /src/t.cpp), a self-specified function at 0x401010, the origin cycle at
// 0x401020, "Ranged" over 0x401030-0x401040 and 0x401050-0x401060 (line 7
// of /src/inc/h.h from 0x401030).
inline Unit LoopingUnit() {
    Unit u;
    Bytes& a = u.abbrev;
    // code, tag, children, then (attribute, form) pairs
    const uint32_t kAbbrevs[][12] = {
        {1, 0x11, 1, 0x03, 0x08, 0x1b, 0x08, 0x11, 0x01, 0x12, 0x06, 0},  // + stmt_list below
        {2, 0x39, 1, 0x03, 0x08, 0, 0, 0, 0, 0, 0, 0},
        {3, 0x2e, 0, 0x03, 0x08, 0x3c, 0x19, 0, 0, 0, 0, 0},
        {4, 0x2e, 0, 0x47, 0x13, 0x11, 0x01, 0x12, 0x06, 0, 0, 0},
        {5, 0x2e, 0, 0x31, 0x13, 0x11, 0x01, 0x12, 0x06, 0, 0, 0},
        {6, 0x2e, 0, 0x47, 0x13, 0, 0, 0, 0, 0, 0, 0},
        {7, 0x2e, 0, 0x03, 0x08, 0x55, 0x17, 0, 0, 0, 0, 0},
    };
    for (const auto& entry : kAbbrevs) {
        Uleb(a, entry[0]);
        Uleb(a, entry[1]);
        U8(a, entry[2]);
        for (int i = 3; i + 1 < 12 && entry[i]; i += 2) {
            Uleb(a, entry[i]);
            Uleb(a, entry[i + 1]);
        }
        if (entry[0] == 1) {  // stmt_list, sec_offset
            Uleb(a, 0x10);
            Uleb(a, 0x17);
        }
        Uleb(a, 0);
        Uleb(a, 0);
    }
    Uleb(a, 0);

    Bytes& i = u.info;
    U32(i, 0);  // length, patched below
    U16(i, 4);
    U32(i, 0);
    U8(i, 4);
    Uleb(i, 1);
    Str(i, "t.cpp");
    Str(i, "/src");
    U32(i, 0x401000);
    U32(i, 0x100);
    U32(i, 0);
    Uleb(i, 2);
    Str(i, "n");
    const uint32_t declared = static_cast<uint32_t>(i.size());
    Uleb(i, 3);
    Str(i, "Declared");
    Uleb(i, 0);  // end of the namespace
    Uleb(i, 4);
    U32(i, declared);
    U32(i, 0x401000);
    U32(i, 0x10);
    const uint32_t selfSpecified = static_cast<uint32_t>(i.size());
    Uleb(i, 4);
    U32(i, selfSpecified);
    U32(i, 0x401010);
    U32(i, 0x10);
    const uint32_t cycleStart = static_cast<uint32_t>(i.size());
    Uleb(i, 5);
    const uint32_t originField = static_cast<uint32_t>(i.size());
    U32(i, 0);
    U32(i, 0x401020);
    U32(i, 0x10);
    Patch32(i, originField, static_cast<uint32_t>(i.size()));
    Uleb(i, 6);
    U32(i, cycleStart);
    Uleb(i, 7);
    Str(i, "Ranged");
    U32(i, 0);
    Uleb(i, 0);  // end of the unit's children
    Patch32(i, 0, static_cast<uint32_t>(i.size() - 4));

    Bytes& r = u.ranges;
    U32(r, 0x30);
    U32(r, 0x40);  // from the unit's base 0x401000
    U32(r, 0xFFFFFFFF);
    U32(r, 0x401000);  // a new base
    U32(r, 0x50);
    U32(r, 0x60);
    U32(r, 0);
    U32(r, 0);

    Bytes& l = u.line;
    U32(l, 0);
    U16(l, 4);
    const uint32_t headerLength = static_cast<uint32_t>(l.size());
    U32(l, 0);
    U8(l, 1);
    U8(l, 1);
    U8(l, 1);
    U8(l, static_cast<uint8_t>(-5));
    U8(l, 14);
    U8(l, 13);
    for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) U8(l, n);
    Str(l, "inc");
    U8(l, 0);
    Str(l, "t.cpp");
    Uleb(l, 0);
    Uleb(l, 0);
    Uleb(l, 0);
    Str(l, "h.h");
    Uleb(l, 1);
    Uleb(l, 0);
    Uleb(l, 0);
    U8(l, 0);
    Patch32(l, headerLength, static_cast<uint32_t>(l.size() - headerLength - 4));
    U8(l, 0);
    Uleb(l, 5);
    U8(l, 2);
    U32(l, 0x401000);        // set_address
    U8(l, 1);                // copy: line 1
    U8(l, 13 + 5 + 14 * 4);  // +4 bytes, +0 lines... line 1 at 0x401004
    U8(l, 3);
    Sleb(l, 2);
    U8(l, 2);
    Uleb(l, 8);
    U8(l, 1);  // line 3 at 0x40100c
    U8(l, 4);
    Uleb(l, 2);
    U8(l, 3);
    Sleb(l, 4);
    U8(l, 2);
    Uleb(l, 0x24);
    U8(l, 1);  // h.h:7 at 0x401030
    U8(l, 2);
    Uleb(l, 0x30);
    U8(l, 0);
    Uleb(l, 1);
    U8(l, 1);  // end at 0x401060
    Patch32(l, 0, static_cast<uint32_t>(l.size() - 4));
    return u;
}

}  // namespace korvane::dwarf::synthetic

#endif  // KORVANE_SYMBOLS_FUZZ_SYNTHETIC_DWARF_H
