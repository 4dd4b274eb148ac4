// pe_sections.h - the DWARF sections of a 32-bit PE image file.
//
// MinGW keeps DWARF in sections named .debug_info, .debug_line, ...; names
// longer than eight characters are stored as "/NNN", an offset into the COFF
// string table that follows the symbol table. Portable C++: the file's bytes
// in, spans into them out, every offset checked against the file.
#ifndef KORVANE_SYMBOLS_PE_SECTIONS_H
#define KORVANE_SYMBOLS_PE_SECTIONS_H

#include <stdint.h>

#include "symbols/dwarf_index.h"

namespace korvane::dwarf {

struct ImageFacts {
    uint32_t nPreferredBase = 0;  // the optional header's ImageBase, at which DWARF addresses hold
    uint32_t nImageSize = 0;      // SizeOfImage
    uint32_t nTimeStamp = 0;      // the file header's TimeDateStamp
    uint32_t nEntryPoint = 0;     // AddressOfEntryPoint
    uint32_t nLayoutHash = 0;     // a hash of the section table: two builds linked in one
                                  // second share a time stamp, seldom their sections
};

// False when `file` is not a 32-bit PE image; true otherwise, with the DWARF
// sections it has (none is an image without debug information).
bool FindDwarfSections(const Span& file, Sections* sections, ImageFacts* facts);

}  // namespace korvane::dwarf

#endif  // KORVANE_SYMBOLS_PE_SECTIONS_H
