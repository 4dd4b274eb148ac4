// report_forms.h - the forms of the report lines the library writes, kept in
// one place for the emitters (pool/utilization_report.cpp,
// tracker/allocation_report.cpp) and for the monitor's parser
// (tools/report/report_line.cpp), so that no side can change a form alone.
// Each form is the emitted line's format, its "\n" included; the parser
// reads the same text without the line end. Constant data only: the parser
// also builds natively, with no Windows headers.
#ifndef KORVANE_MODULE_REPORT_FORMS_H
#define KORVANE_MODULE_REPORT_FORMS_H

#include <stdint.h>

namespace korvane::forms {

// The allocation report: a header and rows in one of two forms, then three
// closing lines.
inline constexpr char kTableHeader[] =
    "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n";
inline constexpr char kTabRow[] = "%s\t%d\t%d\t%d\t%d\t%d\n";
inline constexpr char kProseRow[] =
    "%s(%d): max block = %d, blocks = %d, total = %d, totalbefore = %d\n";
inline constexpr char kAllocated[] = "allocated %d bytes\n";
inline constexpr char kPow2Estimate[] = "pow2 allocator has used %d bytes\n";
inline constexpr char kSizeClassEstimate[] = "smart ass allocator has used %d bytes\n";

// A table row is formatted into this many bytes, so a longer one is cut to
// one less: the parser knows a cut row by that length.
constexpr uint32_t kTableLineBytes = 1024;

// The pool utilisation report: a title, a line per assigned chunk, totals.
inline constexpr char kPoolTitle[] = "memory blocks utilisation stats:\n";
inline constexpr char kPoolChunk[] =
    "chunk = %d; size = %d; allocated = %d, free = %d; utilisation = %g, fragmentation = %g\n";
inline constexpr char kPoolTotals[] =
    "Total allocated = %d, free = %d, utilisation = %g, fragmentation = %g\n";
inline constexpr char kPoolUsedPages[] = "Total bytes in used pages = %d\n";

}  // namespace korvane::forms

#endif  // KORVANE_MODULE_REPORT_FORMS_H
