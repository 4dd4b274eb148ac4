/*
 * Compares two allocation snapshots by adding their sites into one map keyed by file name and
 * line, then keeps the changed entries as sorted rows and prints them as tab-separated text. The
 * key holds the name and not the file index, because each capture numbers its own names. The
 * totals are summed alongside the map, so they also cover the sites that the rows leave out.
 */
#include "report/capture_diff.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace korvane::report {

namespace {
using SiteKey = std::pair<std::string, int64_t>;

// Called once for each side with the same map: a site found on one side only keeps zeros on the
// other, and so shows up as wholly new or wholly gone.
void AddSites(const Capture& capture, const Snapshot& snapshot, bool after,
              std::map<SiteKey, DiffRow>& rows, DiffRow& total) {
    for (const CallSite& site : snapshot.sites) {
        // An index outside the name table puts the site under an empty name instead of reading
        // past the table.
        const std::string& file =
            site.file < capture.fileNames.size() ? capture.fileNames[site.file] : std::string();
        DiffRow& row = rows[SiteKey(file, site.line)];
        (after ? row.blocksAfter : row.blocksBefore) += site.blocks;
        (after ? row.bytesAfter : row.bytesBefore) += site.total;
        (after ? total.blocksAfter : total.blocksBefore) += site.blocks;
        (after ? total.bytesAfter : total.bytesBefore) += site.total;
    }
}

void AppendRow(std::string& out, const std::string& file, const std::string& line,
               const DiffRow& row) {
    out += file + "\t" + line + "\t" + std::to_string(row.blocksBefore) + "\t" +
           std::to_string(row.blocksAfter) + "\t" + std::to_string(row.bytesBefore) + "\t" +
           std::to_string(row.bytesAfter) + "\t" + std::to_string(row.Change()) + "\n";
}
}  // namespace

CaptureDiff DiffSnapshots(const Capture& beforeCapture, const Snapshot& before,
                          const Capture& afterCapture, const Snapshot& after) {
    CaptureDiff diff;
    diff.total.file = "total";
    std::map<SiteKey, DiffRow> rows;
    AddSites(beforeCapture, before, false, rows, diff.total);
    AddSites(afterCapture, after, true, rows, diff.total);
    for (auto& [key, row] : rows) {
        // Both figures are compared because the bytes alone can hide a change: two blocks of 50
        // bytes that become one of 100 have a Change() of 0 but still get a row.
        if (row.blocksBefore == row.blocksAfter && row.bytesBefore == row.bytesAfter) continue;
        row.file = key.first;
        row.line = key.second;
        diff.rows.push_back(std::move(row));
    }
    // The map gave file, line order; a stable sort keeps it among equal changes.
    std::stable_sort(diff.rows.begin(), diff.rows.end(),
                     [](const DiffRow& a, const DiffRow& b) { return a.Change() > b.Change(); });
    return diff;
}

// The pointer leads into the capture's own vector, so it holds only while the capture lives and
// its snapshots are not added to or moved.
const Snapshot* FirstAllocationSnapshot(const Capture& capture) {
    for (const Snapshot& snapshot : capture.snapshots)
        if (snapshot.kind == SnapshotKind::Allocation) return &snapshot;
    return nullptr;
}

const Snapshot* LastAllocationSnapshot(const Capture& capture) {
    for (auto it = capture.snapshots.rbegin(); it != capture.snapshots.rend(); ++it)
        if (it->kind == SnapshotKind::Allocation) return &*it;
    return nullptr;
}

std::string FormatDiff(const CaptureDiff& diff) {
    std::string out =
        "FileName\tFileLine\tBlocks before\tBlocks after\tBytes before\tBytes after\tChange\n";
    for (const DiffRow& row : diff.rows) AppendRow(out, row.file, std::to_string(row.line), row);
    // The empty line field keeps the total at seven columns, like the header and the rows.
    AppendRow(out, "total", "", diff.total);
    return out;
}

}  // namespace korvane::report
