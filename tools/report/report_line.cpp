#include "report/report_line.h"

#include <algorithm>
#include <charconv>

#include "module/report_forms.h"

namespace korvane::report {

namespace {
// A whole field as %g prints it ("nan" and "inf" included). One decimal
// comma is taken as the point: a client whose C locale was set to a
// comma-decimal one before the DLL formatted its ratios wrote them so.
bool ParseRatio(std::string_view text, double& value) {
    if (text.empty() || text.size() > 64) return false;
    char digits[64];
    text.copy(digits, text.size());
    char* end = digits + text.size();
    char* comma = std::find(digits, end, ',');
    if (comma != end) {
        if (std::find(comma + 1, end, ',') != end) return false;
        *comma = '.';
    }
    auto result = std::from_chars(digits, end, value);
    return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

bool ParseInt(std::string_view text, int32_t& value) {
    if (text.empty() || text.size() > 11) return false;
    size_t at = text[0] == '-' ? 1 : 0;
    if (at == text.size()) return false;
    int64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        unsigned digit = static_cast<unsigned char>(text[at]) - '0';
        if (digit > 9) return false;
        magnitude = magnitude * 10 + digit;
    }
    int64_t signedValue = text[0] == '-' ? -magnitude : magnitude;
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
    value = static_cast<int32_t>(signedValue);
    return true;
}

bool ParseUnsigned(std::string_view text, uint32_t& value) {
    if (!text.empty() && text[0] == '-') {
        int32_t wrapped = 0;
        if (!ParseInt(text, wrapped)) return false;
        value = static_cast<uint32_t>(wrapped);
        return true;
    }
    if (text.empty() || text.size() > 10) return false;
    uint64_t whole = 0;
    for (char c : text) {
        unsigned digit = static_cast<unsigned char>(c) - '0';
        if (digit > 9) return false;
        whole = whole * 10 + digit;
    }
    if (whole > UINT32_MAX) return false;
    value = static_cast<uint32_t>(whole);
    return true;
}

// A field runs up to the whole literal text that follows it in the pattern
// (or the end), so a decimal comma in a ratio does not end it at the ", "
// after it.
bool Scan(std::string_view text, std::string_view pattern, int32_t* ints, double* doubles,
          uint32_t* unsigneds) {
    size_t at = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] != '%') {
            if (at >= text.size() || text[at] != pattern[p]) return false;
            ++at;
            continue;
        }
        char type = pattern[p + 1];
        p += 1;
        std::string_view literal = pattern.substr(p + 1, pattern.find('%', p + 1) - (p + 1));
        size_t end = literal.empty() ? text.size() : text.find(literal, at);
        if (end == std::string_view::npos) return false;
        std::string_view field = text.substr(at, end - at);
        bool ok = type == 'd'   ? ParseInt(field, *ints++)
                  : type == 'u' ? ParseUnsigned(field, *unsigneds++)
                                : ParseRatio(field, *doubles++);
        if (!ok) return false;
        at = end;
    }
    return at == text.size();
}

namespace {
// The library's forms (module/report_forms.h) as this parser reads them.

// A form's line without its end, as RecogniseLine is given it.
constexpr std::string_view Body(std::string_view form) { return form.substr(0, form.size() - 1); }

// The fixed words before a form's first field, and after its last.
constexpr std::string_view Lead(std::string_view form) { return form.substr(0, form.find('%')); }
constexpr std::string_view Trail(std::string_view form) {
    return Body(form).substr(Body(form).rfind('%') + 2);
}

constexpr bool HasFields(std::string_view form, size_t count) {
    size_t fields = 0;
    for (size_t at = form.find('%'); at != std::string_view::npos; at = form.find('%', at + 2))
        ++fields;
    return fields == count && form.back() == '\n';
}

// "%s" and then `figures` times "\t%d": the row that RecogniseTabRow reads
// from the right.
constexpr bool IsTabRow(std::string_view form, size_t figures) {
    const std::string_view row = Body(form);
    if (row.size() != 2 + 3 * figures || row.substr(0, 2) != "%s") return false;
    for (size_t at = 2; at < row.size(); at += 3)
        if (row.substr(at, 3) != "\t%d") return false;
    return true;
}

constexpr size_t kRowFigures = 5;  // line, max block, blocks, total, total before
static_assert(IsTabRow(forms::kTabRow, kRowFigures), "a tab row is a file and five figures");
static_assert(HasFields(forms::kProseRow, 1 + kRowFigures) && Lead(forms::kProseRow).empty() &&
                  Body(forms::kProseRow).substr(0, 5) == "%s(%d",
              "a prose row is a file, its line in brackets, and five figures");
static_assert(HasFields(forms::kAllocated, 1) && HasFields(forms::kPow2Estimate, 1) &&
                  HasFields(forms::kSizeClassEstimate, 1) && HasFields(forms::kPoolUsedPages, 1),
              "a closing line holds one figure");
static_assert(HasFields(forms::kPoolChunk, 6) && HasFields(forms::kPoolTotals, 4) &&
                  HasFields(forms::kTableHeader, 0) && HasFields(forms::kPoolTitle, 0),
              "the pool lines hold the figures that RecogniseChunk and RecognisePoolTotals read");

constexpr std::string_view kHeader = Body(forms::kTableHeader);
constexpr std::string_view kPoolTitle = Body(forms::kPoolTitle);
// The prose row after its file name: "(%d): max block = %d, ...".
constexpr std::string_view kProseFigures = Body(forms::kProseRow).substr(2);
// The fixed words between the line number and the first figure.
constexpr std::string_view kProseMiddle = kProseFigures.substr(3, kProseFigures.find('%', 3) - 3);

bool StartsWith(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// forms::kTabRow: the last five tab-separated fields are the figures. False when there are fewer
// than five tabs (not a row at all).
bool RecogniseTabRow(std::string_view body, ReportLine& line) {
    size_t ends[6];
    size_t end = body.size();
    for (int field = 5; field >= 1; --field) {
        size_t tab = end == 0 ? std::string_view::npos : body.rfind('\t', end - 1);
        if (tab == std::string_view::npos) return false;
        ends[field] = end;
        ends[field - 1] = tab;
        end = tab;
    }
    line.kind = LineKind::TabRow;
    line.file = body.substr(0, ends[0]);
    int32_t* figures[5] = {&line.site.line, &line.site.maxBlock, &line.site.blocks,
                           &line.site.total, &line.site.totalBefore};
    size_t start = ends[0] + 1;
    for (int field = 0; field < 5; ++field) {
        if (!ParseInt(body.substr(start, ends[field + 1] - start), *figures[field])) {
            line.parsed = false;
            return true;
        }
        start = ends[field + 1] + 1;
    }
    return true;
}

// forms::kProseRow.
bool RecogniseProseRow(std::string_view body, ReportLine& line) {
    size_t middle = body.rfind(kProseMiddle);
    if (middle == std::string_view::npos) return false;
    line.kind = LineKind::ProseRow;
    size_t open = body.rfind('(', middle);
    int32_t figures[5];
    line.parsed =
        open != std::string_view::npos && Scan(body.substr(open), kProseFigures, figures, nullptr);
    if (!line.parsed) return true;
    line.file = body.substr(0, open);
    line.site.line = figures[0];
    line.site.maxBlock = figures[1];
    line.site.blocks = figures[2];
    line.site.total = figures[3];
    line.site.totalBefore = figures[4];
    return true;
}

// A line of fixed words around one figure: "<start>%d<end>".
bool RecogniseFigureLine(std::string_view body, std::string_view start, std::string_view end,
                         LineKind kind, ReportLine& line) {
    if (!StartsWith(body, start) || !EndsWith(body, end) || body.size() < start.size() + end.size())
        return false;
    line.kind = kind;
    line.parsed =
        ParseInt(body.substr(start.size(), body.size() - start.size() - end.size()), line.value);
    return true;
}

void RecogniseChunk(std::string_view body, ReportLine& line) {
    line.kind = LineKind::Chunk;
    int32_t ints[4];
    double doubles[2];
    line.parsed = Scan(body, Body(forms::kPoolChunk), ints, doubles);
    if (!line.parsed) return;
    line.chunk = PoolChunk{ints[0], ints[1], ints[2], ints[3], doubles[0], doubles[1]};
}

void RecognisePoolTotals(std::string_view body, ReportLine& line) {
    line.kind = LineKind::PoolTotals;
    int32_t ints[2];
    double doubles[2];
    line.parsed = Scan(body, Body(forms::kPoolTotals), ints, doubles);
    if (!line.parsed) return;
    line.totalAllocated = ints[0];
    line.totalFree = ints[1];
    line.totalUtilisation = doubles[0];
    line.totalFragmentation = doubles[1];
}

ReportLine OfKind(LineKind kind) {
    ReportLine line;
    line.kind = kind;
    return line;
}
}  // namespace

ReportLine RecogniseLine(std::string_view body) {
    ReportLine line;
    if (body.empty()) return line;
    // Rows first: they are nearly every line of a large report.
    if (RecogniseTabRow(body, line)) {
        if (body == kHeader) line = OfKind(LineKind::Header);
        return line;
    }
    if (RecogniseProseRow(body, line)) return line;
    if (body == kPoolTitle) return OfKind(LineKind::PoolTitle);
    if (StartsWith(body, Lead(forms::kPoolChunk))) {
        RecogniseChunk(body, line);
        return line;
    }
    if (StartsWith(body, Lead(forms::kPoolTotals))) {
        RecognisePoolTotals(body, line);
        return line;
    }
    if (RecogniseFigureLine(body, Lead(forms::kPoolUsedPages), Trail(forms::kPoolUsedPages),
                            LineKind::UsedPages, line) ||
        RecogniseFigureLine(body, Lead(forms::kAllocated), Trail(forms::kAllocated),
                            LineKind::Allocated, line) ||
        RecogniseFigureLine(body, Lead(forms::kPow2Estimate), Trail(forms::kPow2Estimate),
                            LineKind::Pow2, line) ||
        RecogniseFigureLine(body, Lead(forms::kSizeClassEstimate), Trail(forms::kSizeClassEstimate),
                            LineKind::SizeClass, line))
        return line;
    return line;
}

}  // namespace korvane::report
