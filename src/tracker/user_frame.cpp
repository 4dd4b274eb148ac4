// user_frame.cpp - the client-code test and its verdict cache.
#include "tracker/user_frame.h"

#include "Korvane.h"
#include "module/platform.h"

namespace korvane::tracker {
namespace {

// Decides whether a return address belongs to client code by resolving its source file and
// searching the path for known non-client fragments. The frame walk's question goes to the cache
// first; only a miss reaches the symbol engine, and its verdict is then stored.
const char* const kNotClientFragments[] = {":\\program", "\\brasket\\", "\\korvane\\", "\\vantle\\"};

uint32_t Length(const char* text) {
    uint32_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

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
        while (j < fragmentLength && os::LowerCharacter(path[i + j]) == os::LowerCharacter(fragment[j])) ++j;
        // An empty fragment matches at once, giving 0.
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
    // Tests the node, not its value, so a cached false is also a hit.
    if (auto* cached = state.pCache->Find(returnAddress)) return cached->aValue;
    const bool verdict = JudgeAddress(returnAddress);
    // A verdict that cannot be cached for want of memory is still given.
    if (bool* slot = state.pCache->ValueFor(returnAddress, false)) *slot = verdict;
    return verdict;
}

}  // namespace korvane::tracker
