// capture_diff.h - what changed between two allocation snapshots, per call
// site (file and line).
#ifndef KORVANE_REPORT_CAPTURE_DIFF_H
#define KORVANE_REPORT_CAPTURE_DIFF_H

#include <cstdint>
#include <string>
#include <vector>

#include "report/capture.h"

namespace korvane::report {

struct DiffRow {
    std::string file;
    int64_t line = 0;
    int64_t blocksBefore = 0, blocksAfter = 0;
    int64_t bytesBefore = 0, bytesAfter = 0;
    int64_t Change() const { return bytesAfter - bytesBefore; }
};

struct CaptureDiff {
    // Sites whose blocks or bytes changed, largest growth first; equal
    // changes in file name order (byte by byte), then line order.
    std::vector<DiffRow> rows;
    // The whole of both snapshots, unchanged sites included; file "total".
    DiffRow total;
};

// Rows sharing a file and line (several call sites on one line, or every
// "?" 0 site) are added together; sums are 64-bit.
CaptureDiff DiffSnapshots(const Capture& beforeCapture, const Snapshot& before,
                          const Capture& afterCapture, const Snapshot& after);

// The first and last allocation snapshot of a capture, or null.
const Snapshot* FirstAllocationSnapshot(const Capture& capture);
const Snapshot* LastAllocationSnapshot(const Capture& capture);

// A header line, one tab-separated line per row, then the total line:
//   FileName  FileLine  Blocks before  Blocks after  Bytes before  Bytes after  Change
//   total     (empty)   ...
std::string FormatDiff(const CaptureDiff& diff);

}  // namespace korvane::report

#endif
