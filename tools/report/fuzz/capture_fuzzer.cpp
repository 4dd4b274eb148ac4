// libFuzzer target over the capture parser and the JSON writer, built
// natively with clang's sanitizers (run_fuzzer.sh). Each input is read as a
// saved capture, whole and in two pieces, and as live messages split at
// zero bytes; the JSON of each must be valid, and the pieces must give what
// the whole gives. Each complete snapshot of plain figures, written again
// in the library's own forms, must parse back to the same figures.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "module/report_forms.h"
#include "report/capture_diff.h"
#include "report/capture_json.h"
#include "report/capture_parser.h"

namespace {
using namespace korvane::report;
namespace forms = korvane::forms;

void Require(bool condition) {
    if (!condition) std::abort();
}

std::string CheckedJson(const Capture& capture) {
    std::string json = CaptureToJson(capture);
    Require(nlohmann::json::accept(json));
    return json;
}

void DiffFirstAndLast(const Capture& capture) {
    const Snapshot* first = FirstAllocationSnapshot(capture);
    const Snapshot* last = LastAllocationSnapshot(capture);
    Require((first == nullptr) == (last == nullptr));
    if (first != nullptr) FormatDiff(DiffSnapshots(capture, *first, capture, *last));
}

// A form with its ratios printed in full, so that they read back exactly.
std::string Exact(const char* form) {
    std::string exact = form;
    for (size_t at = exact.find("%g"); at != std::string::npos; at = exact.find("%g", at + 5))
        exact.replace(at, 2, "%.17g");
    return exact;
}

template <class... Figures>
std::string Line(const std::string& form, Figures... figures) {
    char line[forms::kTableLineBytes];
    snprintf(line, sizeof line, form.c_str(), figures...);
    return line;
}

// Names the library could print and the parser reads back alone: printable,
// well inside a table line, no "[PID] " look.
bool PlainName(const std::string& name) {
    if (name.empty() || name.size() > 512 || name[0] == '[') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool SameRatio(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; }

bool SamePool(const PoolReport& a, const PoolReport& b) {
    if (a.chunks.size() != b.chunks.size()) return false;
    for (size_t i = 0; i < a.chunks.size(); ++i) {
        const PoolChunk &x = a.chunks[i], &y = b.chunks[i];
        if (x.chunk != y.chunk || x.size != y.size || x.allocated != y.allocated ||
            x.free != y.free || !SameRatio(x.utilisation, y.utilisation) ||
            !SameRatio(x.fragmentation, y.fragmentation))
            return false;
    }
    return a.totalAllocated == b.totalAllocated && a.totalFree == b.totalFree &&
           SameRatio(*a.totalUtilisation, *b.totalUtilisation) &&
           SameRatio(*a.totalFragmentation, *b.totalFragmentation) &&
           a.usedPageBytes == b.usedPageBytes;
}

// The snapshot's report as the library writes it, or "" when it is not one
// that the library writes whole (incomplete, skipped rows, a pid, names
// that are not plain, the prose form).
std::string ReportText(const Capture& capture, const Snapshot& snapshot) {
    const bool allocation = snapshot.kind == SnapshotKind::Allocation;
    if (!snapshot.complete || snapshot.skippedRows != 0 || snapshot.pid || !snapshot.pool)
        return "";
    if (allocation && (snapshot.form != TableForm::Tab || !snapshot.allocated || !snapshot.pow2 ||
                       !snapshot.sizeClass))
        return "";
    const PoolReport& pool = *snapshot.pool;
    if (!pool.totalAllocated || !pool.totalFree || !pool.totalUtilisation ||
        !pool.totalFragmentation || !pool.usedPageBytes)
        return "";
    std::string text;
    if (allocation) {
        text += forms::kTableHeader;
        for (const CallSite& site : snapshot.sites) {
            const std::string& name = capture.fileNames[site.file];
            if (!PlainName(name)) return "";
            text += name + Line(std::string(forms::kTabRow).substr(2), site.line, site.maxBlock,
                                site.blocks, site.total, site.totalBefore);
        }
        text += Line(forms::kAllocated, *snapshot.allocated) +
                Line(forms::kPow2Estimate, *snapshot.pow2) +
                Line(forms::kSizeClassEstimate, *snapshot.sizeClass);
    }
    text += forms::kPoolTitle;
    for (const PoolChunk& c : pool.chunks)
        text += Line(Exact(forms::kPoolChunk), c.chunk, c.size, c.allocated, c.free, c.utilisation,
                     c.fragmentation);
    text += Line(Exact(forms::kPoolTotals), *pool.totalAllocated, *pool.totalFree,
                 *pool.totalUtilisation, *pool.totalFragmentation) +
            Line(forms::kPoolUsedPages, *pool.usedPageBytes);
    return text;
}

void WrittenAgainReadsTheSame(const Capture& capture) {
    for (const Snapshot& snapshot : capture.snapshots) {
        const std::string text = ReportText(capture, snapshot);
        if (text.empty()) continue;
        const Capture again = ParseCapture(text, "again");
        Require(again.snapshots.size() == 1 && again.log.empty());
        const Snapshot& read = again.snapshots[0];
        Require(read.complete && read.kind == snapshot.kind &&
                read.sites.size() == snapshot.sites.size());
        for (size_t i = 0; i < read.sites.size(); ++i) {
            const CallSite &a = snapshot.sites[i], &b = read.sites[i];
            Require(capture.fileNames[a.file] == again.fileNames[b.file] && a.line == b.line &&
                    a.maxBlock == b.maxBlock && a.blocks == b.blocks && a.total == b.total &&
                    a.totalBefore == b.totalBefore);
        }
        Require(read.allocated == snapshot.allocated && read.pow2 == snapshot.pow2 &&
                read.sizeClass == snapshot.sizeClass && read.pool &&
                SamePool(*read.pool, *snapshot.pool));
    }
}

void AsLiveMessages(std::string_view text) {
    CaptureParser parser("fuzz");
    int64_t time = 0;
    while (!text.empty()) {
        size_t end = text.find('\0');
        std::string_view message = text.substr(0, end);
        uint32_t pid = message.empty() ? 0 : static_cast<unsigned char>(message[0]) % 3;
        parser.AddMessage(message, time++, pid);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    CheckedJson(parser.Collected());
    CheckedJson(parser.Finish());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Capture whole = ParseCapture(text, std::string(text.substr(0, 16)));
    std::string json = CheckedJson(whole);
    DiffFirstAndLast(whole);
    WrittenAgainReadsTheSame(whole);

    size_t split = size == 0 ? 0 : data[0] % (size + 1);
    CaptureParser parser(std::string(text.substr(0, 16)));
    parser.AddText(text.substr(0, split));
    parser.AddText(text.substr(split));
    Require(CaptureToJson(parser.Finish()) == json);

    AsLiveMessages(text);
    return 0;
}
