// suppressions.cpp - see suppressions.h.
#include "checked/suppressions.h"

#include <stdarg.h>

#include "module/platform.h"
#include "checked/misuse_report.h"
#include "checked/report_output.h"
#include "symbols/frame_forms.h"

namespace korvane::pool::checked {
namespace {

// Reads the rule file into static memory, cuts it into rules in place and matches report frames
// against them. LoadSuppressions fills fileText and ParseFile turns its lines into entries of
// `rules`, whose strings point into the static buffers. Afterwards MatchingRule gives an index
// into that table, NoteSuppressed counts by the index, and ReportSuppressions prints the counts.
constexpr uint32_t kFileBytes = 64 * 1024;
constexpr uint32_t kMostRules = 256;
constexpr uint32_t kPathBytes = 1024;

struct Rule {
    const char* szKind;  // "*" for any
    const char* szPattern;
    const char* szText;  // the rule as written, for the statistics
    uint32_t nLine;
    uint32_t nSuppressed;
};

char fileText[kFileBytes + 1];
// Each kept text needs its length and a terminator, which takes the place of the line's newline. A
// last line without a newline needs the one extra byte.
char ruleTexts[kFileBytes + 1];  // each rule's text, apart from its parsed kind and pattern
char shownPath[kPathBytes];
Rule rules[kMostRules];
uint32_t ruleCount;
bool loaded;
bool statsPerRule;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Trims [start, end) of blanks; writes the terminator at the new end.
char* Trim(char* start, char* end) {
    while (start < end && IsSpace(*start)) ++start;
    while (end > start && IsSpace(end[-1])) --end;
    *end = '\0';
    // A range of blanks alone comes back as an empty string, which ParseRule refuses as a pattern.
    return start;
}

bool SameName(const char* a, const char* b) {
    while (*a != '\0' && Lower(*a) == Lower(*b)) ++a, ++b;
    // Both must have ended: "leak" against "leaks" stops at the terminator and the 's', and
    // differs.
    return *a == '\0' && *b == '\0';
}

// Any kind that a report names: a new misuse kind is known by its name.
bool KnownKind(const char* kind) {
    if (SameName(kind, "*") || SameName(kind, kLeakKindName)) return true;
    for (uint32_t k = 0; k < kMisuseKinds; ++k)
        if (SameName(kind, MisuseKindName(static_cast<MisuseKind>(k)))) return true;
    return false;
}

void ReportBadRule(uint32_t line, const char* text) {
    char shown[kEchoBytes];
    EscapeValue(text, shown, kEchoBytes);
    EmitFormat("korvane: %s(%u): not a suppression rule: %s\n", shownPath,
               static_cast<unsigned>(line), shown);
}

// One line, without its comment; false when it is not a rule.
bool ParseRule(char* start, char* end, char* text, uint32_t line) {
    // The first colon splits the line, so a pattern may hold others: "leak: C:\src\*" gives kind
    // "leak" and pattern "C:\src\*".
    char* colon = start;
    while (colon < end && *colon != ':') ++colon;
    if (colon == end) return false;
    char* kind = Trim(start, colon);
    char* pattern = Trim(colon + 1, end);
    // The count is checked here, before the store below, so the index stays under kMostRules.
    if (*pattern == '\0' || !KnownKind(kind) || ruleCount == kMostRules) return false;
    rules[ruleCount++] = Rule{kind, pattern, text, line, 0};
    return true;
}

void ParseFile(uint32_t bytes) {
    char* text = ruleTexts;
    uint32_t line = 0;
    for (char* at = fileText; at < fileText + bytes;) {
        char* end = at;
        while (end < fileText + bytes && *end != '\n') ++end;
        // Without a final newline this lies one past the text's end, and the loop stops.
        char* next = end + 1;
        // Blank and comment lines count too, so messages give the line's number in the file.
        ++line;
        char* comment = at;
        while (comment < end && *comment != '#') ++comment;
        char* start = at;
        while (start < comment && IsSpace(*start)) ++start;
        if (start != comment) {
            // The rule's own text, kept for the messages: parsing cuts the line.
            char* kept = text;
            char* keptEnd = comment;
            while (keptEnd > start && IsSpace(keptEnd[-1])) --keptEnd;
            for (char* c = start; c < keptEnd; ++c) *text++ = *c;
            *text++ = '\0';
            if (!ParseRule(start, comment, kept, line)) ReportBadRule(line, kept);
        }
        at = next;
    }
}

void Format(char* target, uint32_t room, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    os::FormatBoundedCLocale(target, room, format, arguments);
    va_end(arguments);
}

bool FrameMatches(const char* pattern, const FrameNames& frame) {
    if (frame.szFunction != nullptr && MatchesPattern(pattern, frame.szFunction)) return true;
    if (frame.szFile != nullptr) {
        if (MatchesPattern(pattern, frame.szFile)) return true;
        char fileLine[kReportLineBytes];
        Format(fileLine, kReportLineBytes, "%s(%d)", frame.szFile, frame.nLine);
        if (MatchesPattern(pattern, fileLine)) return true;
    }
    return frame.szModule != nullptr &&
           (MatchesPattern(pattern, frame.szModule) ||
            MatchesPattern(pattern, frames::ModuleBaseName(frame.szModule)));
}

}  // namespace

// A mismatch after a `*` lets that star take one more character and tries again. With "*ab" on
// "aab", the first 'a' matches, 'b' fails on the second 'a', and the retry from there matches
// "ab". Only the last star is kept, since an earlier one never needs to take more.
bool MatchesPattern(const char* pattern, const char* text) {
    // Greedy with one backtrack point: the last `*` seen and where its
    // match began; linear enough for a frame's names.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (Lower(*pattern) == Lower(*text)) {
            ++pattern, ++text;
        } else if (star != nullptr) {
            // Also reached when the pattern ends before the text, as the match must be whole.
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

void LoadSuppressions(const char* path, bool perRule) {
    EscapeValue(path, shownPath, kPathBytes);
    statsPerRule = perRule;
    uint32_t bytes = 0;
    // One byte more than the limit is asked for, so that a file over 64 KiB shows as a count above
    // kFileBytes and is refused rather than cut.
    if (!os::ReadFileStart(path, fileText, kFileBytes + 1, &bytes) || bytes > kFileBytes) {
        EmitFormat("korvane: KORVANE_SUPPRESS=%s cannot be read; nothing is suppressed\n",
                   shownPath);
        return;
    }
    fileText[bytes] = '\0';
    // Set even if no line proves to be a rule; the unload report then gives a total of 0.
    loaded = true;
    ParseFile(bytes);
}

bool SuppressionsLoaded() { return loaded; }

// Rules are tried in file order, so when several fit, the earliest gets the count. The index
// returned is what NoteSuppressed takes.
int MatchingRule(const char* kind, const FrameNames& frame) {
    for (uint32_t i = 0; i < ruleCount; ++i) {
        const Rule& rule = rules[i];
        if (!SameName(rule.szKind, "*") && !SameName(rule.szKind, kind)) continue;
        if (FrameMatches(rule.szPattern, frame)) return static_cast<int>(i);
    }
    return kNoSuppression;
}

void NoteSuppressed(int rule) {
    // The sign is tested before the cast, so kNoSuppression (-1) is ignored.
    if (rule >= 0 && static_cast<uint32_t>(rule) < ruleCount)
        __atomic_add_fetch(&rules[rule].nSuppressed, 1u, __ATOMIC_RELAXED);
}

void ReportSuppressions() {
    if (!loaded) return;
    uint32_t total = 0;
    for (uint32_t i = 0; i < ruleCount; ++i)
        total += __atomic_load_n(&rules[i].nSuppressed, __ATOMIC_RELAXED);
    EmitFormat("korvane: %u reports suppressed by %s\n", static_cast<unsigned>(total), shownPath);
    if (!statsPerRule) return;
    for (uint32_t i = 0; i < ruleCount; ++i) {
        char shown[kEchoBytes];
        EscapeValue(rules[i].szText, shown, kEchoBytes);
        EmitFormat("korvane: %u reports suppressed by %s(%u): %s\n",
                   static_cast<unsigned>(rules[i].nSuppressed), shownPath,
                   static_cast<unsigned>(rules[i].nLine), shown);
    }
}

}  // namespace korvane::pool::checked
