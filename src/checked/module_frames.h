// module_frames.h - a frame that did not resolve to a source line, as the
// checked DLL's reports print it: MODULE+0xOFFSET: FUNCTION
// (symbols/frame_forms.h), with the module and its nearest export found in
// memory the loader has already mapped: its list of modules and the image's
// own export directory. Nothing is loaded, locked or allocated, so that
// the fault handler (on any thread, holding any lock) and the leak report
// at unload may ask as well as the misuse reports.
#ifndef KORVANE_CHECKED_MODULE_FRAMES_H
#define KORVANE_CHECKED_MODULE_FRAMES_H

#include <stdint.h>

#include "symbols/frame_forms.h"

namespace korvane::pool::checked {

constexpr uint32_t kModulePathBytes = 1024;
constexpr uint32_t kExportNameBytes = 1024;

// The caller's storage: each report has its own.
struct ModuleFrame {
    char szPath[kModulePathBytes];      // the image's path; "?" when no image holds the address
    char szFunction[kExportNameBytes];  // the nearest export at or below; "?" when none
    const char* szName;                 // the path's file name (into szPath)
    uint32_t nOffset;                   // from the image's base; the address itself when none

    frames::ModuleFrameText Text() const {
        return frames::ModuleFrameText{szName, nOffset, szFunction};
    }
};

// The frame at the looked-up address `at` (frame_forms.h's address rule).
void FindModuleFrame(uint32_t at, ModuleFrame& frame);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_MODULE_FRAMES_H
