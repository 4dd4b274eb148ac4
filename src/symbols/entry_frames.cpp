// entry_frames.cpp - see entry_frames.h.
#include "symbols/entry_frames.h"

#include "symbols/frame_forms.h"

namespace korvane::symbols {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The loop needs no test for the end of `b`: its terminator differs from any character of `a`
// still to be compared.
bool SameNoCase(const char* a, const char* b) {
    while (*a != '\0' && Lower(*a) == Lower(*b)) ++a, ++b;
    return *a == '\0' && *b == '\0';
}

bool EndsWith(const char* text, const char* end) {
    uint32_t t = 0, e = 0;
    while (text[t] != '\0') ++t;
    while (end[e] != '\0') ++e;
    // Without this, t - e below would wrap round for an ending longer than the text.
    if (e > t) return false;
    for (uint32_t i = 0; i < e; ++i)
        if (text[t - e + i] != end[i]) return false;
    return true;
}

// `name` without leading underscores and a stdcall "@N" end equals `entry`.
bool IsNamed(const char* name, const char* entry) {
    while (*name == '_') ++name;
    while (*entry != '\0' && *name == *entry) ++name, ++entry;
    // The whole entry must have matched, and only "@" with digits may follow it. "_WinMain@16"
    // passes as "WinMain", while "mainCRTStartup" is not "main", because a "C" follows.
    if (*entry != '\0') return false;
    if (*name == '\0') return true;
    if (*name != '@') return false;
    for (++name; *name >= '0' && *name <= '9'; ++name) {
    }
    return *name == '\0';
}

// Written without leading underscores, since IsNamed strips them from the frame's name alone.
const char* const kEntries[] = {"main", "wmain", "WinMain", "wWinMain", "DllMain"};

// The C run-time's start, the C++ library's and the run-time's thread
// routines, the system's thread start.
const char* const kStartUp[] = {
    "tmainCRTStartup",    "mainCRTStartup",    "wmainCRTStartup",  "WinMainCRTStartup",
    "wWinMainCRTStartup", "DllMainCRTStartup", "CRT_INIT",         "execute_native_thread_routine",
    "threadstartex",      "threadstart",       "call_thread_func", "BaseThreadInitThunk",
    "RtlUserThreadStart"};

const char* const kSystemModules[] = {"ntdll.dll", "kernel32.dll", "kernelbase.dll", "msvcrt.dll",
                                      "ucrtbase.dll"};

bool Unresolved(const char* text) { return text == nullptr || (text[0] == '?' && text[1] == '\0'); }

}  // namespace

FrameClass ClassifyFrame(const char* file, const char* function, const char* module) {
    if (function == nullptr) function = "?";
    // Entry names are tested before the module, so a function named "main" counts as the entry
    // wherever it lies.
    for (const char* entry : kEntries)
        if (IsNamed(function, entry)) return kEntryFrame;
    // The second test admits a scope before the C++ thread routine only, as in
    // "std::execute_native_thread_routine"; the other names must match without one.
    for (const char* start : kStartUp)
        if (IsNamed(function, start) ||
            (EndsWith(function, start) && EndsWith(function, "::execute_native_thread_routine")))
            return kStartUpFrame;
    if (module != nullptr)
        for (const char* system : kSystemModules)
            if (SameNoCase(frames::ModuleBaseName(module), system)) return kStartUpFrame;
    // All three must be missing. A frame with a known module but no function stays ordinary, so
    // the report still shows which module it was in.
    if (Unresolved(function) && Unresolved(file) && Unresolved(module)) return kStartUpFrame;
    return kOrdinaryFrame;
}

}  // namespace korvane::symbols
