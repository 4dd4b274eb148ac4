// report_line.h - recognises one line of Korvane's reports by its text.
#ifndef KORVANE_REPORT_REPORT_LINE_H
#define KORVANE_REPORT_REPORT_LINE_H

#include <cstdint>
#include <string_view>

#include "report/capture.h"

namespace korvane::report {

// The kinds of line, each named by its form in the library's
// module/report_forms.h.
enum class LineKind {
    Other,       // not a report line
    Header,      // kTableHeader
    TabRow,      // kTabRow
    ProseRow,    // kProseRow
    Allocated,   // kAllocated
    Pow2,        // kPow2Estimate
    SizeClass,   // kSizeClassEstimate
    PoolTitle,   // kPoolTitle
    Chunk,       // kPoolChunk
    PoolTotals,  // kPoolTotals
    UsedPages,   // kPoolUsedPages
};

struct ReportLine {
    LineKind kind = LineKind::Other;
    // False when the line has the shape of `kind` (its fixed words, or a
    // row's tabs) but a figure does not parse: out of the 32-bit range, not
    // a number, or text left over.
    bool parsed = true;
    std::string_view file;                                // rows
    CallSite site;                                        // rows; site.file is not set here
    int32_t value = 0;                                    // Allocated, Pow2, SizeClass, UsedPages
    PoolChunk chunk;                                      // Chunk
    int32_t totalAllocated = 0, totalFree = 0;            // PoolTotals
    double totalUtilisation = 0, totalFragmentation = 0;  // PoolTotals
};

// A whole field as the report's %d prints it: an optional minus and digits,
// within the signed 32-bit range.
bool ParseInt(std::string_view text, int32_t& value);

// A whole field as the checked DLL's %u prints it: digits within the
// unsigned 32-bit range. An older DLL printed the same 32 bits with %d, so
// a field within the signed range that has a minus is the unsigned value
// those bits stood for (-1994967296 is 2300000000).
bool ParseUnsigned(std::string_view text, uint32_t& value);

// Reads `text` against `pattern`, whose "%d", "%u" and "%g" stand for one
// field each and whose other characters must match exactly. Fields land in
// `ints`, `unsigneds` and `doubles` in order.
bool Scan(std::string_view text, std::string_view pattern, int32_t* ints, double* doubles,
          uint32_t* unsigneds = nullptr);

// `body` is one line without its line end ("\n" or "\r\n") or "[PID] "
// prefix. File names are taken from the left up to the last separator that
// leaves a well-formed rest, so names holding tabs or "(" still parse.
ReportLine RecogniseLine(std::string_view body);

}  // namespace korvane::report

#endif
