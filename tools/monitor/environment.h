// environment.h - the environment block a debuggee starts with.
#ifndef KORVANE_MONITOR_ENVIRONMENT_H
#define KORVANE_MONITOR_ENVIRONMENT_H

#include <string>
#include <vector>

namespace korvane::monitor {

// One "NAME=value" string per variable, as the system keeps them (the
// hidden per-drive "=C:=C:\..." entries included).
using Environment = std::vector<std::wstring>;

// The monitor's own environment.
Environment CurrentEnvironment();

// Adds "name=value" in the block's sorted place (names compare without
// case, as the system compares them), unless a variable of that name is
// there already: a value the user set stays. True when it was added.
bool AddVariable(Environment& environment, const std::wstring& name, const std::wstring& value);

// The strings, each zero-terminated, and a final zero: CreateProcessW's
// form for CREATE_UNICODE_ENVIRONMENT.
std::vector<wchar_t> EnvironmentBlock(const Environment& environment);

}  // namespace korvane::monitor

#endif
