// report_check.h - reads the allocation report's table back, for the runs
// that cannot know its exact text in advance.
#ifndef KORVANE_TEST_REPORT_CHECK_H
#define KORVANE_TEST_REPORT_CHECK_H

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/dos_path.h"

namespace report_check {

using korvane::test::DosPath;

struct TableLine {
    std::string file;
    int line, maxBlock, blocks, total, before;
};

inline bool ParseLine(const std::string& text, TableLine& out) {
    const size_t tab = text.find('\t');
    if (tab == std::string::npos) return false;
    out.file = text.substr(0, tab);
    char end = 0;
    return sscanf(text.c_str() + tab, "\t%d\t%d\t%d\t%d\t%d%c", &out.line, &out.maxBlock,
                  &out.blocks, &out.total, &out.before, &end) == 6 &&
           end == '\n';
}

const char kHeader[] = "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n";

// One table line of the tab-separated report.
inline std::string Row(const std::string& file, int line, int maxBlock, int blocks, int total,
                       int before) {
    return file + "\t" + std::to_string(line) + "\t" + std::to_string(maxBlock) + "\t" +
           std::to_string(blocks) + "\t" + std::to_string(total) + "\t" + std::to_string(before) +
           "\n";
}

struct Limits {
    std::string file;  // every call site's file and line
    int line;
    int sites;          // at most this many lines
    int blocksPerSite;  // at most this many blocks on one line
    int largestSize;    // every size below this
};

// The table of one report: `lines` holds its header, table and closing
// lines (nothing when the claim was refused). Checks the header, one line
// per call site in descending totals with running totals, each within the
// limits, and closing lines that agree; gives "" or what is wrong.
inline std::string CheckTable(const std::vector<std::string>& lines, const Limits& limits) {
    if (lines.empty()) return "";
    if (lines.size() < 5 || lines.size() > 4u + limits.sites)
        return "report of " + std::to_string(lines.size()) + " lines";
    if (lines[0] != kHeader) return "header: " + lines[0];
    int64_t running = 0, previous = INT32_MAX;
    for (size_t i = 1; i + 3 < lines.size(); ++i) {
        TableLine t;
        if (!ParseLine(lines[i], t)) return "unreadable line: " + lines[i];
        if (t.file != limits.file || t.line != limits.line) return "call site: " + lines[i];
        if (t.blocks < 1 || t.blocks > limits.blocksPerSite || t.maxBlock >= limits.largestSize ||
            t.maxBlock > t.total || t.total > previous || t.before != running)
            return "figures: " + lines[i];
        previous = t.total;
        running += t.total;
    }
    int allocated = -1, pow2 = -1, sizeClass = -1;
    const size_t n = lines.size();
    if (sscanf(lines[n - 3].c_str(), "allocated %d bytes", &allocated) != 1 ||
        sscanf(lines[n - 2].c_str(), "pow2 allocator has used %d bytes", &pow2) != 1 ||
        sscanf(lines[n - 1].c_str(), "smart ass allocator has used %d bytes", &sizeClass) != 1)
        return "closing lines: " + lines[n - 3] + lines[n - 2] + lines[n - 1];
    // Neither estimate charges a size less than itself.
    if (allocated != running || pow2 < allocated || sizeClass < allocated)
        return "totals: " + lines[n - 3];
    return "";
}

// (total, blocks, max block) of each table line, sorted.
inline std::vector<std::vector<int>> Figures(const std::vector<std::string>& lines) {
    std::vector<std::vector<int>> figures;
    for (size_t i = 1; i + 3 < lines.size(); ++i) {
        TableLine t;
        if (ParseLine(lines[i], t)) figures.push_back({t.total, t.blocks, t.maxBlock});
    }
    std::sort(figures.begin(), figures.end());
    return figures;
}

}  // namespace report_check

#endif  // KORVANE_TEST_REPORT_CHECK_H
