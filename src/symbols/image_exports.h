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

}  // namespace image_exports

// The name of the function that `image` (its `size` bytes as loaded,
// SizeOfImage) exports nearest at or below the relative address `rva`, into
// `name` (cut to room - 1 bytes, terminated); false, and `name` left alone,
// when the image exports no function at or below it. Forwarders, which
// name another module's function, are passed over.
inline bool NearestExport(const uint8_t* image, uint32_t size, uint32_t rva, char* name,
                          uint32_t room) {
    using image_exports::Read16;
    using image_exports::Read32;
    uint32_t headers = 0, signature = 0, magic = 0;
    if (image == nullptr || !Read16(image, size, 0, &magic) || magic != 0x5A4D)
        return false;  // "MZ"
    if (!Read32(image, size, 0x3C, &headers) || !Read32(image, size, headers, &signature) ||
        signature != 0x4550)
        return false;  // "PE\0\0"
    const uint32_t optional = headers + 24;
    uint32_t directories = 0, directoryRva = 0, directorySize = 0;
    if (!Read16(image, size, optional, &magic) || magic != 0x10B) return false;  // a 32-bit image
    if (!Read32(image, size, optional + 92, &directories) || directories == 0) return false;
    if (!Read32(image, size, optional + 96, &directoryRva) ||
        !Read32(image, size, optional + 100, &directorySize) || directoryRva == 0)
        return false;
    uint32_t functionCount = 0, nameCount = 0, functions = 0, names = 0, ordinals = 0;
    if (!Read32(image, size, directoryRva + 20, &functionCount) ||
        !Read32(image, size, directoryRva + 24, &nameCount) ||
        !Read32(image, size, directoryRva + 28, &functions) ||
        !Read32(image, size, directoryRva + 32, &names) ||
        !Read32(image, size, directoryRva + 36, &ordinals))
        return false;
    if (nameCount > image_exports::kMostNames) nameCount = image_exports::kMostNames;
    bool found = false;
    uint32_t best = 0, bestName = 0;
    for (uint32_t i = 0; i < nameCount; ++i) {
        uint32_t ordinal = 0, function = 0, text = 0;
        if (!Read16(image, size, ordinals + 2 * i, &ordinal) || ordinal >= functionCount ||
            !Read32(image, size, functions + 4 * ordinal, &function) ||
            !Read32(image, size, names + 4 * i, &text))
            continue;
        if (function >= directoryRva && function - directoryRva < directorySize)
            continue;  // a forwarder
        if (function > rva || (found && function < best) || text >= size) continue;
        found = true;
        best = function;
        bestName = text;
    }
    if (!found || room == 0) return found;
    uint32_t n = 0;
    for (; bestName + n < size && image[bestName + n] != 0 && n + 1 < room; ++n)
        name[n] = static_cast<char>(image[bestName + n]);
    name[n] = '\0';
    return true;
}

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_IMAGE_EXPORTS_H
