// misuse_list.h - the checked DLL's misuse reports in a capture, one entry
// per place: a message line ("korvane: KIND ..."), its offending stack
// (lines indented 4), then its block's story ("    allocated by ...:" and
// "    released by ...:", each with frames indented 8). Reports of one kind
// whose offending stacks print the same are one place, counted; places are
// grouped by kind (kinds in the order first seen), the most reports first.
// The checked DLL writes a repeat at a known place only with
// KORVANE_REPORT_ALL=1: otherwise each place is written once and its
// repeats are in the counts line alone.
#ifndef KORVANE_REPORT_MISUSE_LIST_H
#define KORVANE_REPORT_MISUSE_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "report/capture.h"

namespace korvane::report {

struct MisusePlace {
    std::string kind;     // "double delete", ...
    uint64_t count = 0;   // its reports in the capture
    std::string message;  // the first report's message, without "korvane: " and line end
    std::vector<std::string> stack, allocated, released;  // "file(line): function" each
};

std::vector<MisusePlace> MisuseList(const Capture& capture);

}  // namespace korvane::report

#endif
