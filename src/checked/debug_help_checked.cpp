// debug_help_checked.cpp - the dbghelp calls that only the checked build
// makes, kept apart so the release image does not carry them: the reports'
// session, with a search path of its own, and the modules it is told of.
// Module paths go through the wide calls with room for long paths, so a
// module under a folder named outside the ANSI code page, or past 260
// characters, is added as any other.
#include "symbols/debug_help.h"

#include <windows.h>
#define PSAPI_VERSION 2  // kernel32's K32 names, not psapi.dll's
#include <dbghelp.h>
#include <psapi.h>

namespace korvane::debug_help {
namespace {

constexpr DWORD kModuleRoom = 512;
constexpr DWORD kPathRoom = 32768;             // a long path, in UTF-16 units
constexpr DWORD kSearchPathRoom = 65536;       // the modules' folders, joined by ';'
constexpr DWORD kIgnoreNtSymbolPath = 0x1000;  // SYMOPT_IGNORE_NT_SYMPATH

using Refresh = BOOL(WINAPI*)(HANDLE);
using ModuleBase = DWORD64(WINAPI*)(HANDLE, DWORD64);
using LoadModule = DWORD64(WINAPI*)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64, DWORD, PMODLOAD_DATA,
                                    DWORD);
using LoadModuleWide = DWORD64(WINAPI*)(HANDLE, HANDLE, PCWSTR, PCWSTR, DWORD64, DWORD,
                                        PMODLOAD_DATA, DWORD);
using InitializeWide = BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL);
using SetSearchPathWide = BOOL(WINAPI*)(HANDLE, PCWSTR);

// Callers hold the symbol handler's lock: one set of buffers serves all.
HMODULE modules[kModuleRoom];
WCHAR modulePath[kPathRoom];
WCHAR searchPath[kSearchPathRoom];

template <class Entry>
Entry Find(const char* name) {
    return reinterpret_cast<Entry>(FindEntryPoint(name));
}

DWORD ImageSize(HMODULE module) {
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew)
        ->OptionalHeader.SizeOfImage;
}

// The loader's list of modules (read under the loader lock, which this
// thread may already hold; nothing is loaded); their number.
DWORD ListModules() {
    DWORD bytes = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) return 0;
    return bytes / sizeof(HMODULE) < kModuleRoom ? bytes / sizeof(HMODULE) : kModuleRoom;
}

// The module's file name, whole, in modulePath; its length, 0 when it has none.
DWORD ModulePath(HMODULE module) {
    const DWORD length = GetModuleFileNameW(module, modulePath, kPathRoom);
    return length < kPathRoom ? length : 0;
}

bool SameFolder(const WCHAR* a, const WCHAR* b, DWORD length) {
    for (DWORD i = 0; i < length; ++i) {
        WCHAR x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<WCHAR>(x + 32);
        if (y >= L'A' && y <= L'Z') y = static_cast<WCHAR>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// True when the folder of `length` characters at `folder` is already one
// of the path's entries.
bool InSearchPath(const WCHAR* folder, DWORD length) {
    const WCHAR* entry = searchPath;
    while (*entry != L'\0') {
        DWORD n = 0;
        while (entry[n] != L'\0' && entry[n] != L';') ++n;
        if (n == length && SameFolder(entry, folder, length)) return true;
        entry += entry[n] == L';' ? n + 1 : n;
    }
    return false;
}

// Adds the folder of the module whose path is in modulePath; true when the
// path changed. A folder that holds ';' cannot be an entry, nor one that
// does not fit.
bool AddFolderOf(DWORD pathLength) {
    DWORD length = pathLength;
    while (length > 0 && modulePath[length - 1] != L'\\' && modulePath[length - 1] != L'/')
        --length;
    if (length > 1 && modulePath[length - 2] != L':') --length;  // C:\ keeps its backslash
    if (length == 0 || InSearchPath(modulePath, length)) return false;
    for (DWORD i = 0; i < length; ++i)
        if (modulePath[i] == L';') return false;
    DWORD end = 0;
    while (searchPath[end] != L'\0') ++end;
    if (end + length + 2 >= kSearchPathRoom) return false;
    if (end != 0) searchPath[end++] = L';';
    for (DWORD i = 0; i < length; ++i) searchPath[end++] = modulePath[i];
    searchPath[end] = L'\0';
    return true;
}

// dbghelp told to ignore _NT_SYMBOL_PATH while `work` sets a path, then its
// options as they were: they belong to the handler as a whole, and the
// client's own sessions keep theirs.
template <class Work>
BOOL IgnoringNtSymbolPath(Work work) {
    auto getOptions = Find<decltype(&SymGetOptions)>("SymGetOptions");
    auto setOptions = Find<decltype(&SymSetOptions)>("SymSetOptions");
    if (getOptions == nullptr || setOptions == nullptr) return FALSE;
    const DWORD options = getOptions();
    setOptions(options | kIgnoreNtSymbolPath);
    const BOOL done = work();
    if ((options & kIgnoreNtSymbolPath) == 0) setOptions(getOptions() & ~kIgnoreNtSymbolPath);
    return done;
}

// Wine's SymRefreshModuleList takes in no new PE module, so the modules the
// session does not know are added one by one, each image file mapped by
// dbghelp; no module is loaded, no other thread awaited. Their folders join
// the session's search path.
void AddUnknownModules(HANDLE process) {
    auto moduleBase = Find<ModuleBase>("SymGetModuleBase64");
    auto loadWide = Find<LoadModuleWide>("SymLoadModuleExW");
    auto load = Find<LoadModule>("SymLoadModuleEx");
    if (moduleBase == nullptr || (loadWide == nullptr && load == nullptr)) return;
    bool newFolder = false;
    const DWORD count = ListModules();
    for (DWORD i = 0; i < count; ++i) {
        const DWORD64 base = reinterpret_cast<uintptr_t>(modules[i]);
        if (moduleBase(process, base) != 0) continue;
        const DWORD length = ModulePath(modules[i]);
        if (length == 0) continue;
        newFolder |= AddFolderOf(length);
        if (loadWide != nullptr) {
            loadWide(process, nullptr, modulePath, nullptr, base, ImageSize(modules[i]), nullptr,
                     0);
            continue;
        }
        char narrow[MAX_PATH];  // an old dbghelp: the ANSI name, when it has one
        BOOL lossy = FALSE;
        if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, modulePath, -1, narrow, MAX_PATH,
                                nullptr, &lossy) > 0 &&
            !lossy)
            load(process, nullptr, narrow, nullptr, base, ImageSize(modules[i]), nullptr, 0);
    }
    auto setPath = Find<SetSearchPathWide>("SymSetSearchPathW");
    if (newFolder && setPath != nullptr)
        IgnoringNtSymbolPath([&] { return setPath(process, searchPath); });
}

}  // namespace

// The folders of the modules loaded now, and _NT_SYMBOL_PATH ignored: no
// symbol server in it starts network I/O and threads during a report at
// exit, and no debug file is read from wherever the program was started.
bool InitializeReportHandler(void* process) {
    auto initialize = Find<InitializeWide>("SymInitializeW");
    if (initialize == nullptr) return false;
    searchPath[0] = L'\0';
    const DWORD count = ListModules();
    for (DWORD i = 0; i < count; ++i)
        if (const DWORD length = ModulePath(modules[i])) AddFolderOf(length);
    return IgnoringNtSymbolPath([&] { return initialize(process, searchPath, TRUE); }) != FALSE;
}

// SymRefreshModuleList is published by dbghelp since 6.5; an older one
// keeps the modules it has.
void RefreshModules(void* process) {
    if (auto refresh = Find<Refresh>("SymRefreshModuleList")) refresh(process);
    AddUnknownModules(process);
}

}  // namespace korvane::debug_help
