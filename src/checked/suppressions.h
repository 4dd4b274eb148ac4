// suppressions.h - KORVANE_SUPPRESS=FILE: reports that the user has
// silenced. The file holds one rule a line, `#` starting a comment:
//     KIND: PATTERN
// KIND is a name that a report gives its kind ("leak", "double delete",
// ...; misuse_report.h's MisuseKindName) or `*`; PATTERN has `*` wildcards
// and matches a frame's function, its file, FILE(LINE), its module's path
// or its module's name, whole, ASCII letters in either case. A report is
// suppressed when any frame of its stack matches a rule of its kind.
// A line that is not a rule is reported at load and the others apply:
//     korvane: FILE(LINE): not a suppression rule: TEXT
// a file that cannot be read gives one line and suppresses nothing:
//     korvane: KORVANE_SUPPRESS=FILE cannot be read; nothing is suppressed
// At unload, after the leak report:
//     korvane: N reports suppressed by FILE
// and with KORVANE_SUPPRESS_STATS=1 one line a rule:
//     korvane: N reports suppressed by FILE(LINE): RULE
// Rules are read at load into static memory and never change after it.
#ifndef KORVANE_CHECKED_SUPPRESSIONS_H
#define KORVANE_CHECKED_SUPPRESSIONS_H

#include <stdint.h>

namespace korvane::pool::checked {

constexpr int kNoSuppression = -1;

struct FrameNames {
    const char* szFile;
    int nLine;
    const char* szFunction;
    const char* szModule;  // the image's path as the symbol handler gives it
};

// At load (`path` in UTF-8).
void LoadSuppressions(const char* path, bool perRule);
bool SuppressionsLoaded();
// The first rule of `kind` that matches the frame, or kNoSuppression.
int MatchingRule(const char* kind, const FrameNames& frame);
// One report suppressed by `rule`.
void NoteSuppressed(int rule);
// The unload lines, when a file was read.
void ReportSuppressions();

// `pattern` (with `*` wildcards) matches `text` whole; ASCII letters in
// either case.
bool MatchesPattern(const char* pattern, const char* text);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_SUPPRESSIONS_H
