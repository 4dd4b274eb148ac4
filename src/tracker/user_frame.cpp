// user_frame.cpp - the client-code test and its verdict cache.
#include "tracker/user_frame.h"

#include "Korvane.h"

namespace korvane::tracker {
namespace {

const char* const kNotClientFragments[] = {":\\program", "\\brasket\\", "\\korvane\\",
                                           "\\vantle\\"};

uint32_t Length(const char* text) {
    uint32_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

// The fragments are ASCII, and a path byte from 0x80 up is never one of
// their letters: a UTF-8 sequence's bytes, or a code-page character, match
// only themselves. ASCII letters fold as CharLowerA folds them in every code
// page, so the verdicts are those of a CharLowerA comparison, without
// user32 and without a call.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool Unresolved(const CSymString& file) { return file.szText[0] == '?' && file.szText[1] == '\0'; }

bool JudgeAddress(uint32_t returnAddress) {
    CSymString file;
    int line = 0;
    // A failed lookup counts as not client, so the walk moves on outward.
    if (!GetSymEngine().GetSymbol(returnAddress, nullptr, &file, &line, nullptr)) return false;
    if (Unresolved(file)) return false;
    return IsClientPath(file.szText);
}

}  // namespace

int FindFragment(const char* path, const char* fragment) {
    const uint32_t pathLength = Length(path), fragmentLength = Length(fragment);
    if (fragmentLength > pathLength) return -1;
    for (uint32_t i = 0; i + fragmentLength <= pathLength; ++i) {
        uint32_t j = 0;
        while (j < fragmentLength && LowerAscii(path[i + j]) == LowerAscii(fragment[j])) ++j;
        if (j == fragmentLength) return static_cast<int>(i);
    }
    return -1;
}

bool IsClientPath(const char* path) {
    bool client = true;
    // One hit anywhere is enough: "C:\Korvane\a.cpp" holds "\korvane\" at position 2, so the
    // result is false.
    for (const char* fragment : kNotClientFragments)
        if (FindFragment(path, fragment) >= 0) client = false;
    return client;
}

bool IsUserFrame(TrackerState& state, uint32_t returnAddress) {
    if (auto* cached = state.pCache->Find(returnAddress)) return cached->value;
    const bool verdict = JudgeAddress(returnAddress);
    // A verdict that cannot be cached for want of memory is still given.
    if (bool* slot = state.pCache->ValueFor(returnAddress, false)) *slot = verdict;
    return verdict;
}

}  // namespace korvane::tracker
