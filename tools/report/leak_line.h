// leak_line.h - recognises one line of the checked DLL's leak report by its
// text.
#ifndef KORVANE_REPORT_LEAK_LINE_H
#define KORVANE_REPORT_LEAK_LINE_H

#include <cstdint>
#include <string_view>

#include "report/capture.h"

namespace korvane::report {

enum class LeakLineKind {
    Other,          // not a leak report line
    Summary,        // "korvane: leaks: N blocks, B bytes, G call stacks"
    NoLeaks,        // "korvane: no leaks"
    Group,          // "korvane: leak K of G: N blocks, B bytes, allocation number(s) ..."
    Frame,          // "    FILE(LINE): FUNCTION" or "    MODULE+0xOFFSET: FUNCTION"
    NoStack,        // "    (no call stack: the caller's frame record could not be read)"
    Data,           // "    data at 0xADDRESS: HH HH ...  TEXT"
    Runtime,        // "korvane: N blocks, B bytes held by the run-time library, not listed"
    Unrecorded,     // "korvane: unrecorded blocks: N (memory for their records was refused)"
    HeapNotListed,  // "korvane: heap blocks not listed: their records were held by ..."
};

struct LeakLine {
    LeakLineKind kind = LeakLineKind::Other;
    // False when the line has the fixed words of `kind` but a figure (or a
    // frame's "(LINE): ", or a data line's bytes) does not parse.
    bool parsed = true;
    uint32_t figures[3] = {};         // Summary: N B G; Runtime: N B; Unrecorded: N
    uint32_t groupCount = 0;          // Group: G
    LeakGroup group;                  // Group: the figures, without frames or data
    std::string_view file, function;  // Frame
    int32_t line = 0;                 // Frame
    std::string_view module;          // Frame of the module form: "?" outside every module
    uint32_t offset = 0;  // Frame of the module form (the address, outside every module)
    LeakData data;        // Data
};

// Figures are unsigned 32-bit (ParseUnsigned, report_line.h).
// `body` is one line without its line end or "[PID] " prefix. The indented
// kinds (Frame, NoStack, Data) are only told apart from other text by
// where they stand: the caller asks for them inside a group alone
// (`inGroup`). A frame's line is read by the library's own parser of its
// forms (symbols/frame_forms.h).
LeakLine RecogniseLeakLine(std::string_view body, bool inGroup);

}  // namespace korvane::report

#endif
