#include "monitor/environment.h"

#include <windows.h>

#include <algorithm>

namespace korvane::monitor {

namespace {
// The name of "NAME=value"; a hidden "=C:=..." entry's name keeps its
// leading "=".
std::wstring NameOf(const std::wstring& entry) {
    size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
}

// Ordinal and without case, as the system sorts an environment block.
int CompareNames(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) -
           CSTR_EQUAL;
}
}  // namespace

Environment CurrentEnvironment() {
    Environment environment;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return environment;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += environment.back().size() + 1)
        environment.emplace_back(entry);
    FreeEnvironmentStringsW(block);
    return environment;
}

bool AddVariable(Environment& environment, const std::wstring& name, const std::wstring& value) {
    // The whole block is searched: one that a parent built may be unsorted.
    auto named = [&name](const std::wstring& entry) {
        return CompareNames(NameOf(entry), name) == 0;
    };
    if (std::any_of(environment.begin(), environment.end(), named)) return false;
    auto after = [&name](const std::wstring& entry) {
        return CompareNames(NameOf(entry), name) > 0;
    };
    auto place = std::find_if(environment.begin(), environment.end(), after);
    environment.insert(place, name + L"=" + value);
    return true;
}

std::vector<wchar_t> EnvironmentBlock(const Environment& environment) {
    std::vector<wchar_t> block;
    for (const std::wstring& entry : environment) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');  // an empty block still ends in two zeros
    block.push_back(L'\0');
    return block;
}

}  // namespace korvane::monitor
