// pe_sections.cpp - see pe_sections.h.
#include "symbols/pe_sections.h"

namespace korvane::dwarf {

namespace {

// Walks a PE image from the DOS header to the PE header, the optional header and the section
// table, and points a span at each DWARF section found. Each step takes its offset from the one
// before, so Inside has to pass before Read or a pointer touches the bytes. A broken header fails
// the whole call, while a section with an unusable name or range is only skipped.
constexpr uint32_t kFileHeaderBytes = 20;
constexpr uint32_t kSectionBytes = 40;
constexpr uint32_t kSymbolBytes = 18;
constexpr uint16_t kPe32Magic = 0x10b;

// Compares by subtraction, so that no sum can wrap. In a file of 100 bytes, 4 bytes at 96 fit and
// 4 at 97 do not.
bool Inside(const Span& file, uint64_t offset, uint64_t bytes) {
    return offset <= file.nSize && bytes <= file.nSize - offset;
}

// Assembles a little-endian value of up to four bytes. It checks nothing: the caller must have
// shown the range to be inside the file.
uint32_t Read(const Span& file, uint32_t offset, uint32_t bytes) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) value |= uint32_t(file.pData[offset + i]) << (8 * i);
    return value;
}

// `name` need not end in a zero byte, so both texts must run out together: ".debug_line" with
// length 11 does not match ".debug_line_str".
bool Equal(const char* name, uint32_t length, const char* wanted) {
    uint32_t i = 0;
    for (; i < length && wanted[i] != '\0'; ++i)
        if (name[i] != wanted[i]) return false;
    return i == length && wanted[i] == '\0';
}

Span* SlotFor(Sections& sections, const char* name, uint32_t length) {
    struct Named {
        const char* pName;
        Span Sections::*pSpan;
    };
    static const Named kNames[] = {
        {".debug_info", &Sections::info},
        {".debug_abbrev", &Sections::abbrev},
        {".debug_line", &Sections::line},
        {".debug_str", &Sections::str},
        {".debug_line_str", &Sections::lineStr},
        {".debug_addr", &Sections::addr},
        {".debug_ranges", &Sections::ranges},
        {".debug_rnglists", &Sections::rngLists},
        {".debug_str_offsets", &Sections::strOffsets},
    };
    for (const Named& named : kNames)
        if (Equal(name, length, named.pName)) return &(sections.*named.pSpan);
    return nullptr;
}

// A section's name: its eight bytes, or the string table's text for "/NNN".
bool SectionName(const Span& file, uint32_t header, uint32_t strings, const char** name,
                 uint32_t* length) {
    const char* raw = reinterpret_cast<const char*>(file.pData + header);
    uint32_t n = 0;
    while (n < 8 && raw[n] != '\0') ++n;
    if (n < 2 || raw[0] != '/') {
        *name = raw;
        *length = n;
        return true;
    }
    uint64_t offset = 0;
    for (uint32_t i = 1; i < n; ++i) {
        if (raw[i] < '0' || raw[i] > '9') return false;
        offset = offset * 10 + uint32_t(raw[i] - '0');
    }
    if (strings == 0 || !Inside(file, uint64_t(strings) + offset, 1)) return false;
    const uint32_t start = strings + static_cast<uint32_t>(offset);
    uint32_t end = start;
    while (end < file.nSize && file.pData[end] != 0) ++end;
    if (end == file.nSize) return false;
    *name = reinterpret_cast<const char*>(file.pData + start);
    *length = end - start;
    return true;
}

}  // namespace

bool FindDwarfSections(const Span& file, Sections* sections, ImageFacts* facts) {
    *sections = Sections();
    *facts = ImageFacts();
    if (!Inside(file, 0, 0x40) || Read(file, 0, 2) != 0x5A4D) return false;  // "MZ"
    const uint32_t pe = Read(file, 0x3c, 4);
    if (!Inside(file, pe, 4 + kFileHeaderBytes) || Read(file, pe, 4) != 0x4550)
        return false;  // "PE\0\0"
    const uint32_t header = pe + 4;
    const uint32_t sectionCount = Read(file, header + 2, 2);
    const uint32_t symbolTable = Read(file, header + 8, 4);
    const uint32_t symbolCount = Read(file, header + 12, 4);
    const uint32_t optionalBytes = Read(file, header + 16, 2);
    const uint32_t optional = header + kFileHeaderBytes;
    if (optionalBytes < 60 || !Inside(file, optional, optionalBytes) ||
        Read(file, optional, 2) != kPe32Magic)
        return false;
    facts->nTimeStamp = Read(file, header + 4, 4);
    facts->nPreferredBase = Read(file, optional + 28, 4);
    facts->nImageSize = Read(file, optional + 56, 4);
    facts->nEntryPoint = Read(file, optional + 16, 4);

    uint32_t strings = 0;
    const uint64_t stringTable = uint64_t(symbolTable) + uint64_t(symbolCount) * kSymbolBytes;
    if (symbolTable != 0 && Inside(file, stringTable, 4))
        strings = static_cast<uint32_t>(stringTable);

    const uint32_t table = optional + optionalBytes;
    if (!Inside(file, table, uint64_t(sectionCount) * kSectionBytes)) return false;
    uint32_t layout =
        2166136261u;  // FNV-1a over each section's header, which loading leaves as it is
    for (uint32_t i = 0; i < sectionCount * kSectionBytes; ++i)
        layout = (layout ^ file.pData[table + i]) * 16777619u;
    facts->nLayoutHash = layout;
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const uint32_t at = table + i * kSectionBytes;
        const char* name = nullptr;
        uint32_t length = 0;
        if (!SectionName(file, at, strings, &name, &length)) continue;
        Span* slot = SlotFor(*sections, name, length);
        if (!slot) continue;
        const uint32_t virtualSize = Read(file, at + 8, 4);
        const uint32_t rawSize = Read(file, at + 16, 4);
        const uint32_t rawOffset = Read(file, at + 20, 4);
        // The raw size is rounded up to the file alignment; the virtual one is exact.
        const uint32_t size = virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize;
        if (!Inside(file, rawOffset, size)) continue;
        slot->pData = file.pData + rawOffset;
        slot->nSize = size;
        if (slot == &sections->lineStr)
            sections->nLineStrAddress = facts->nPreferredBase + Read(file, at + 12, 4);
    }
    return true;
}

}  // namespace korvane::dwarf
