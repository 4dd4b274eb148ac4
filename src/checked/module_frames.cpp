// module_frames.cpp - see module_frames.h.
#include "checked/module_frames.h"

#include "module/platform.h"
#include "symbols/image_exports.h"

namespace korvane::pool::checked {

namespace {
// Copies up to the terminator without a bound, so it is fit only for short constants such as
// kUnresolved, well below the 1,024 bytes of either buffer.
void SetText(char* target, const char* text) {
    uint32_t n = 0;
    for (; text[n] != '\0'; ++n) target[n] = text[n];
    target[n] = '\0';
}

}  // namespace

void FindModuleFrame(uint32_t at, ModuleFrame& frame) {
    // Set before the lookup, so the early return below leaves a terminated function name too.
    SetText(frame.szFunction, frames::kUnresolved);
    os::LoadedImage image;
    if (!os::ImageAt(at, &image, frame.szPath, kModulePathBytes) || frame.szPath[0] == '\0') {
        SetText(frame.szPath, frames::kUnresolved);
        frame.szName = frame.szPath;
        frame.nOffset = at;
        return;
    }
    frame.szName = frames::ModuleBaseName(frame.szPath);
    // With an image at 0x10000000, address 0x10001234 gives offset 0x1234, which the export search
    // takes as well.
    frame.nOffset = at - static_cast<uint32_t>(image.nBase);
    symbols::NearestExport(reinterpret_cast<const uint8_t*>(image.nBase), image.nSize,
                           frame.nOffset, frame.szFunction, kExportNameBytes);
}

}  // namespace korvane::pool::checked
