// leak_groups.h - a leak report's groups as a reader tells them apart: by
// what they print. The checked DLL lists one group per thread and printed
// stack; an older DLL listed one per stack of return addresses, so a loop
// unrolled into two calls, or two `new`s in one statement, gave two groups
// whose lines were the same word for word.
#ifndef KORVANE_REPORT_LEAK_GROUPS_H
#define KORVANE_REPORT_LEAK_GROUPS_H

#include "report/capture.h"

namespace korvane::report {

// Groups of one thread, both walked or both not, with the same frames
// (file, line and function, in order) become one: blocks and bytes added,
// the lowest first number with its data line, the highest last number. When
// any were joined, the groups are put in the report's order again (largest
// bytes first, then most blocks, then lowest first number; ties keep their
// order), numbered from 1, and the call stack count loses the joined ones.
// `complete` is left as it was found.
void MergeRepeatedGroups(LeakReport& report);

}  // namespace korvane::report

#endif
