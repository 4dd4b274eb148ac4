// own_operators.cpp - see own_operators.h.
#include "checked/own_operators.h"

#include "symbols/image_exports.h"

namespace korvane::pool::checked {
namespace {

using symbols::image_exports::PeHeaders;
using symbols::image_exports::Read16;
using symbols::image_exports::Read32;

struct NamedForm {
    const char* szName;
    uint32_t nForm;
};

// size_t is unsigned int on this target: j.
const NamedForm kOperators[] = {
    {"_Znwj", kOperatorNew},
    {"_Znaj", kOperatorNew},
    {"_ZnwjRKSt9nothrow_t", kOperatorNew},
    {"_ZnajRKSt9nothrow_t", kOperatorNew},
    {"_ZdlPv", kOperatorDelete},
    {"_ZdlPvj", kOperatorDelete},
    {"_ZdlPvRKSt9nothrow_t", kOperatorDelete},
    {"_ZdaPv", kOperatorDeleteArray},
    {"_ZdaPvj", kOperatorDeleteArray},
    {"_ZdaPvRKSt9nothrow_t", kOperatorDeleteArray},
};

// A symbol's name: in place (8 bytes, not always terminated) or in the
// string table that follows the symbols.
bool SymbolName(const uint8_t* file, uint32_t size, uint32_t symbol, uint32_t strings,
                const char** name, uint32_t* length) {
    // Four zero bytes at the start mean that the name did not fit in 8 bytes; the next four then
    // hold its offset from the start of the string table.
    uint32_t zeros = 0, offset = 0;
    if (!Read32(file, size, symbol, &zeros) || !Read32(file, size, symbol + 4, &offset))
        return false;
    uint32_t at = symbol, most = 8;
    if (zeros == 0) {
        // Compared by subtraction, so a huge offset cannot wrap past the check. This relies on
        // strings <= size, which the caller has established before it looks at any symbol.
        if (strings == 0 || offset > size - strings) return false;
        at = strings + offset;
        most = size - at;
    }
    uint32_t n = 0;
    while (n < most && file[at + n] != 0) ++n;
    *name = reinterpret_cast<const char*>(file + at);
    *length = n;
    return true;
}

// Records are packed at 18 bytes, so fields are read by byte offset, not through a struct.
constexpr uint32_t kSymbolBytes = 18;

}  // namespace

// Matches only when both texts end together. "_ZdlPvj" against "_ZdlPv" stops at n = 6 with length
// 7, so the sized delete goes on to its own entry instead of matching the plain one by prefix.
int OperatorFormOf(const char* name, uint32_t length) {
    for (const NamedForm& known : kOperators) {
        uint32_t n = 0;
        while (n < length && known.szName[n] != '\0' && known.szName[n] == name[n]) ++n;
        if (n == length && known.szName[n] == '\0') return static_cast<int>(known.nForm);
    }
    return -1;
}

// Works in two passes: the first collects the operators' starts, the second scans the whole table
// again for each one's end, because symbols need not be sorted by address.
uint32_t FindOperatorsInSymbols(const uint8_t* file, uint32_t size, OperatorRange* ranges,
                                uint32_t room) {
    const uint32_t headers = PeHeaders(file, size);
    uint32_t sectionCount = 0, table = 0, symbols = 0, optionalBytes = 0;
    if (headers == 0 || !Read16(file, size, headers + 6, &sectionCount) ||
        !Read32(file, size, headers + 12, &table) || !Read32(file, size, headers + 16, &symbols) ||
        !Read16(file, size, headers + 20, &optionalBytes))
        return 0;
    // Dividing instead of multiplying keeps a large symbol count from overflowing. Once this
    // holds, every record up to `symbols` lies inside the file, which is why the loops below use
    // their fields without testing each read.
    if (table == 0 || symbols == 0 || table > size || (size - table) / kSymbolBytes < symbols)
        return 0;
    const uint32_t strings = table + symbols * kSymbolBytes;
    // The section headers follow the 4-byte signature, the 20-byte file header and the optional
    // header. Each takes 40 bytes, with the virtual size at 8 and the relative address at 12.
    const uint32_t sections = headers + 24 + optionalBytes;
    // The operators' starts, by section and value.
    uint32_t found = 0;
    // Kept beside `ranges` for the second pass, which compares values within one section; the
    // clamp of `room` keeps both arrays in bounds.
    uint16_t sectionOf[16];
    uint32_t valueOf[16];
    if (room > 16) room = 16;
    for (uint32_t i = 0; i < symbols && found < room; ++i) {
        const uint32_t symbol = table + i * kSymbolBytes;
        uint32_t value = 0, section = 0, type = 0;
        Read32(file, size, symbol + 8, &value);
        Read16(file, size, symbol + 12, &section);
        Read16(file, size, symbol + 14, &type);
        const uint8_t storage = file[symbol + 16], aux = file[symbol + 17];
        const char* name = nullptr;
        uint32_t length = 0;
        // A defined function, external; its name carries the target's leading underscore.
        if (type == 0x20 && storage == 2 && section >= 1 && section <= sectionCount &&
            SymbolName(file, size, symbol, strings, &name, &length) && length > 1 &&
            name[0] == '_') {
            // Without the target's underscore, "__Znwj" is looked up as "_Znwj".
            const int form = OperatorFormOf(name + 1, length - 1);
            uint32_t base = 0;
            // Section numbers count from 1, so section 1 uses the first header. A value is
            // relative to its section; adding the section's base gives the image-relative start.
            if (form >= 0 && Read32(file, size, sections + (section - 1) * 40 + 12, &base)) {
                // Empty for now: nEnd is set in the second pass.
                ranges[found] =
                    OperatorRange{base + value, base + value, static_cast<uint32_t>(form)};
                sectionOf[found] = static_cast<uint16_t>(section);
                valueOf[found++] = value;
            }
        }
        // Auxiliary records share the table but have another layout; read as symbols they would
        // give false names and values.
        i += aux;
    }
    // Each ends where the next symbol of its section begins, or with the section.
    for (uint32_t k = 0; k < found; ++k) {
        uint32_t virtualSize = 0;
        Read32(file, size, sections + (sectionOf[k] - 1u) * 40 + 8, &virtualSize);
        // Starts from the section's end. A value at or past the virtual size still gets one byte,
        // so the range is never empty.
        uint32_t end = virtualSize > valueOf[k] ? virtualSize : valueOf[k] + 1;
        for (uint32_t i = 0; i < symbols; ++i) {
            const uint32_t symbol = table + i * kSymbolBytes;
            uint32_t value = 0, section = 0;
            Read32(file, size, symbol + 8, &value);
            Read16(file, size, symbol + 12, &section);
            // Strictly greater, so a second name at the same address does not end the function at
            // once. With a base of 0x1000, an operator at 0x100 and later symbols at 0x180 and
            // 0x140, the end becomes 0x140 and the range [0x1100, 0x1140).
            if (section == sectionOf[k] && value > valueOf[k] && value < end) end = value;
            i += file[symbol + 17];
        }
        ranges[k].nEnd = ranges[k].nStart + (end - valueOf[k]);
    }
    return found;
}

uint32_t FindOperatorsInExports(const uint8_t* image, uint32_t size, OperatorRange* ranges,
                                uint32_t room) {
    using namespace symbols::image_exports;
    ExportDirectory exports;
    if (!ReadExportDirectory(image, size, &exports)) return 0;
    uint32_t found = 0;
    ForEachNamedExport(image, size, exports, [&](uint32_t start, uint32_t text) {
        // The callback returns nothing and so cannot stop the walk; once `ranges` is full, the
        // remaining names just pass through.
        if (found == room) return;
        uint32_t length = 0;
        while (text + length < size && image[text + length] != 0) ++length;
        const int form = OperatorFormOf(reinterpret_cast<const char*>(image + text), length);
        if (form < 0) return;
        uint32_t end = start + kExportedOperatorBytes;
        // Looks through the function table, not the names, so an export known only by ordinal can
        // also end the range. For a start of 0x2000, a next export at 0x2090 ends it there; one at
        // 0x3000 leaves the limit, 0x2400.
        for (uint32_t f = 0; f < exports.nFunctionCount; ++f) {
            uint32_t other = 0;
            if (Read32(image, size, exports.nFunctions + 4 * f, &other) && other > start &&
                other < end)
                end = other;
        }
        ranges[found++] = OperatorRange{start, end, static_cast<uint32_t>(form)};
    });
    return found;
}

}  // namespace korvane::pool::checked
