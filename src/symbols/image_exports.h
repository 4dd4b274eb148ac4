// image_exports.h - the exported name nearest below an address of a loaded
// 32-bit PE image, read from the image's own export directory where the
// loader mapped it: the name a frame without debug information is given.
//
// Portable C++ with no system header and no allocation: it reads the bytes
// it is handed and nothing else, every offset checked against the image's
// size, so that a fault handler may ask. One pass over the names: frames
// without debug information are few, and each is resolved once.
#ifndef KORVANE_SYMBOLS_IMAGE_EXPORTS_H
#define KORVANE_SYMBOLS_IMAGE_EXPORTS_H

#include <stdint.h>

namespace korvane::symbols {

namespace image_exports {

inline bool Read32(const uint8_t* image, uint32_t size, uint32_t at, uint32_t* value) {
    if (at > size || size - at < 4) return false;
    *value = static_cast<uint32_t>(image[at]) | static_cast<uint32_t>(image[at + 1]) << 8 |
             static_cast<uint32_t>(image[at + 2]) << 16 |
             static_cast<uint32_t>(image[at + 3]) << 24;
    return true;
}

inline bool Read16(const uint8_t* image, uint32_t size, uint32_t at, uint32_t* value) {
    if (at > size || size - at < 2) return false;
    *value = static_cast<uint32_t>(image[at]) | static_cast<uint32_t>(image[at + 1]) << 8;
    return true;
}

constexpr uint32_t kMostNames = 65536;

// The PE headers' offset in `image`, or 0 when it is no 32-bit PE image.
inline uint32_t PeHeaders(const uint8_t* image, uint32_t size) {
    uint32_t magic = 0, headers = 0, signature = 0, optional = 0;
    if (image == nullptr || !Read16(image, size, 0, &magic) || magic != 0x5A4D) return 0;  // "MZ"
    if (!Read32(image, size, 0x3C, &headers) || !Read32(image, size, headers, &signature) ||
        signature != 0x4550)
        return 0;                                                                      // "PE\0\0"
    if (!Read16(image, size, headers + 24, &optional) || optional != 0x10B) return 0;  // PE32
    return headers;
}

// The export directory's place and its three tables, as relative addresses.
struct ExportDirectory {
    uint32_t nRva, nSize;
    uint32_t nFunctionCount, nNameCount;
    uint32_t nFunctions, nNames, nOrdinals;
};

// False when the image has no export directory, or its header lies outside.
inline bool ReadExportDirectory(const uint8_t* image, uint32_t size, ExportDirectory* exports) {
    const uint32_t headers = PeHeaders(image, size);
    const uint32_t optional = headers + 24;
    uint32_t directories = 0;
    if (headers == 0 || !Read32(image, size, optional + 92, &directories) || directories == 0 ||
        !Read32(image, size, optional + 96, &exports->nRva) ||
        !Read32(image, size, optional + 100, &exports->nSize) || exports->nRva == 0)
        return false;
    const uint32_t at = exports->nRva;
    return Read32(image, size, at + 20, &exports->nFunctionCount) &&
           Read32(image, size, at + 24, &exports->nNameCount) &&
           Read32(image, size, at + 28, &exports->nFunctions) &&
           Read32(image, size, at + 32, &exports->nNames) &&
           Read32(image, size, at + 36, &exports->nOrdinals);
}

// Calls visit(function, name) for each named export that is a function of
// this image (forwarders, which name another module's, are passed over):
// its relative address, and its name's offset in `image` (terminated
// before `size` or cut by it). The names are at most kMostNames.
template <class Visit>
void ForEachNamedExport(const uint8_t* image, uint32_t size, const ExportDirectory& exports,
                        Visit visit) {
    const uint32_t names = exports.nNameCount < kMostNames ? exports.nNameCount : kMostNames;
    for (uint32_t i = 0; i < names; ++i) {
        uint32_t ordinal = 0, function = 0, text = 0;
        if (!Read16(image, size, exports.nOrdinals + 2 * i, &ordinal) ||
            ordinal >= exports.nFunctionCount ||
            !Read32(image, size, exports.nFunctions + 4 * ordinal, &function) ||
            !Read32(image, size, exports.nNames + 4 * i, &text) || text >= size)
            continue;
        if (function >= exports.nRva && function - exports.nRva < exports.nSize)
            continue;  // a forwarder
        visit(function, text);
    }
}

}  // namespace image_exports

// The name of the function that `image` (its `size` bytes as loaded,
// SizeOfImage) exports nearest at or below the relative address `rva`, into
// `name` (cut to room - 1 bytes, terminated); false, and `name` left alone,
// when the image exports no function at or below it. Forwarders, which
// name another module's function, are passed over.
inline bool NearestExport(const uint8_t* image, uint32_t size, uint32_t rva, char* name,
                          uint32_t room) {
    image_exports::ExportDirectory exports;
    if (!image_exports::ReadExportDirectory(image, size, &exports)) return false;
    bool found = false;
    uint32_t best = 0, bestName = 0;
    image_exports::ForEachNamedExport(image, size, exports, [&](uint32_t function, uint32_t text) {
        if (function > rva || (found && function < best)) return;
        found = true;
        best = function;
        bestName = text;
    });
    if (!found || room == 0) return found;
    uint32_t n = 0;
    for (; bestName + n < size && image[bestName + n] != 0 && n + 1 < room; ++n)
        name[n] = static_cast<char>(image[bestName + n]);
    name[n] = '\0';
    return true;
}

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_IMAGE_EXPORTS_H
