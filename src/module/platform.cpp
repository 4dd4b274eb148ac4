// platform.cpp - the Windows and C run-time services behind platform.h.
#include "module/platform.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "module/compiler.h"

namespace korvane::os {

// The per-thread owner flag. Placed in a .tls$ section, which the linker
// gathers between _tls_start and _tls_end: the template of every thread's
// static TLS block.
__attribute__((section(".tls$"))) int bFastMemAlloc = 0;

namespace {
uint32_t commitFaultCountdown = 0;
void* reservationPlace = nullptr;
bool heapFault = false;
uint32_t heapRequests = 0;

bool CommitFaultFires() {
    if (commitFaultCountdown == 0) return false;
    return --commitFaultCountdown == 0;
}
}  // namespace

void* ReserveAddressSpace(uint32_t bytes) {
    void* place = reservationPlace;
    reservationPlace = nullptr;
    return VirtualAlloc(place, bytes, MEM_RESERVE, PAGE_READWRITE);
}

void ReleaseAddressSpace(void* reservation) { VirtualFree(reservation, 0, MEM_RELEASE); }

bool CommitReadWrite(void* address, uint32_t bytes) {
    if (CommitFaultFires()) return false;
    return VirtualAlloc(address, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void YieldTimeSlice() { Sleep(0); }

namespace {
using ShutdownQuery = BOOLEAN(WINAPI*)();
BOOLEAN WINAPI NeverShuttingDown() { return FALSE; }
ShutdownQuery shutdownQuery;  // null until the first call

ShutdownQuery FindShutdownQuery() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC query = ntdll != nullptr ? GetProcAddress(ntdll, "RtlDllShutdownInProgress") : nullptr;
    return query != nullptr ? reinterpret_cast<ShutdownQuery>(reinterpret_cast<void*>(query))
                            : NeverShuttingDown;
}
}  // namespace

bool LoaderShuttingDown() {
    ShutdownQuery query = __atomic_load_n(&shutdownQuery, __ATOMIC_ACQUIRE);
    if (query == nullptr) {
        query = FindShutdownQuery();
        __atomic_store_n(&shutdownQuery, query, __ATOMIC_RELEASE);
    }
    return query() != FALSE;
}

void DebugOutput(const char* text) { OutputDebugStringA(text); }

void* HeapAllocate(uint32_t bytes) {
    ++heapRequests;
    if (heapFault) return nullptr;
    return malloc(bytes);
}

void HeapFree(void* block) { free(block); }

// MinGW's own C99 formatter (C++ code gets it by default): exact %g
// rounding, and a true bound on what it writes.
void FormatBounded(char* target, uint32_t room, const char* format, va_list arguments) {
    if (room == 0) return;
    __mingw_vsnprintf(target, room, format, arguments);
    target[room - 1] = '\0';
}

static_assert(sizeof(RecursiveLock) == sizeof(CRITICAL_SECTION), "lock storage");

void InitializeLock(RecursiveLock& lock) {
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.storage));
}
void EnterLock(RecursiveLock& lock) {
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.storage));
}
void LeaveLock(RecursiveLock& lock) {
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.storage));
}

bool IsUnreadable(const void* address, uint32_t bytes) { return IsBadReadPtr(address, bytes) != 0; }

// The PEB's LoaderLock is the loader's critical section; its owner is the
// thread that is loading or unloading a module right now.
bool InsideLoader() {
    const char* peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const RTL_CRITICAL_SECTION* loaderLock =
        *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + 0xA0);
    if (loaderLock == nullptr) return false;
    return reinterpret_cast<uintptr_t>(loaderLock->OwningThread) == GetCurrentThreadId();
}

void CurrentStackBounds(uintptr_t* low, uintptr_t* high) {
    static_assert(offsetof(NT_TIB, StackBase) == 1 * sizeof(void*) &&
                      offsetof(NT_TIB, StackLimit) == 2 * sizeof(void*),
                  "InlineStackBounds reads the TIB by these offsets");
    InlineStackBounds(low, high);
}

// In a DLL, MinGW's atexit fills the module's own list, which its CRT runs at
// process detach.
void RegisterExitRoutine(void (*routine)()) { atexit(routine); }

void* SystemHeapAllocate(uint32_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void SystemHeapFree(void* block) { ::HeapFree(GetProcessHeap(), 0, block); }

void* ModuleOfAddress(uintptr_t address) {
    HMODULE module = nullptr;
    const DWORD flags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(address), &module)) return nullptr;
    return module;
}

namespace {
bool StartsWith(const WCHAR* text, const WCHAR* start) {
    while (*start != L'\0' && *text == *start) ++text, ++start;
    return *start == L'\0';
}
}  // namespace

bool LongPathForm(const wchar_t* path, wchar_t* target, uint32_t room) {
    constexpr uint32_t kPrefix = 8;  // room for \\?\UNC\ in front
    if (room <= kPrefix) return false;
    WCHAR* full = target + kPrefix;
    const DWORD length = GetFullPathNameW(path, room - kPrefix, full, nullptr);
    if (length == 0 || length >= room - kPrefix) return false;
    const bool unc =
        StartsWith(full, L"\\\\") && !StartsWith(full, L"\\\\?\\") && !StartsWith(full, L"\\\\.\\");
    const bool drive = full[0] != L'\0' && full[1] == L':';
    DWORD at = 0;
    if (length >= MAX_PATH &&
        (unc || drive)) {  // a device, or a path already prefixed, stays as it is
        const WCHAR* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
        for (; prefix[at] != L'\0'; ++at) target[at] = prefix[at];
    }
    for (DWORD i = at != 0 && unc ? 1 : 0; i <= length; ++i)
        target[at++] = full[i];  // UNC keeps one backslash
    return true;
}

bool MapImageFile(void* module, FileView* view) {
    *view = FileView();
    constexpr DWORD kRoom = 32768 + 8;  // a long path; from the process heap, not the stack
    WCHAR* name = static_cast<WCHAR*>(SystemHeapAllocate(2 * kRoom * sizeof(WCHAR)));
    if (name == nullptr) return false;
    WCHAR* path = name + kRoom;
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), name, kRoom - 8);
    const bool named = length != 0 && length < kRoom - 8 && LongPathForm(name, path, kRoom);
    HANDLE file = named ? CreateFileW(path, GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                        : INVALID_HANDLE_VALUE;
    SystemHeapFree(name);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    HANDLE mapping = nullptr;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 0x7FFFFFFF)
        mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    if (!mapping) return false;
    // The view keeps the mapping alive; its handle is not needed again.
    const void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);
    if (!data) return false;
    view->pData = static_cast<const uint8_t*>(data);
    view->nSize = static_cast<uint32_t>(size.QuadPart);
    return true;
}

void UnmapImageFile(const FileView& view) {
    if (view.pData) UnmapViewOfFile(view.pData);
}

namespace {
using DosNameEntry = WCHAR*(CDECL*)(LPCSTR);
DosNameEntry dosName;  // Wine's kernel32 only; looked for once
bool dosNameLooked = false;

void SlashesToBackslashes(const char* path, char* target, uint32_t room) {
    uint32_t n = 0;
    for (; path[n] != '\0' && n + 1 < room; ++n) target[n] = path[n] == '/' ? '\\' : path[n];
    target[n] = '\0';
}

// Wine's own Unix-to-DOS mapping, as its dbghelp applies it; false when the
// process does not run under Wine or the path does not map.
bool WineDosPath(const char* path, char* target, uint32_t room) {
    if (!dosNameLooked) {
        dosNameLooked = true;
        if (HMODULE kernel32 = GetModuleHandleA("kernel32.dll"))
            dosName = reinterpret_cast<DosNameEntry>(
                reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_dos_file_name")));
    }
    // Absolute Unix paths only: Wine would resolve a relative one against
    // the current folder, which is not where it was compiled. A path with a
    // drive or a leading backslash is DOS already.
    if (!dosName || path[0] != '/') return false;
    WCHAR* wide = dosName(path);
    if (!wide) return false;
    char converted[8192];
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, converted, sizeof converted, nullptr, nullptr);
    ::HeapFree(GetProcessHeap(), 0, wide);
    if (length <= 0) return false;
    uint32_t n = 0;
    for (; converted[n] != '\0' && n + 1 < room; ++n) target[n] = converted[n];
    target[n] = '\0';
    return true;
}
}  // namespace

void DosSourcePath(const char* path, char* target, uint32_t room) {
    if (room == 0) return;
    if (!WineDosPath(path, target, room)) SlashesToBackslashes(path, target, room);
}

bool InCurrentFolder(const char* path) {
    char folder[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return false;
    for (DWORD i = 0; i < length; ++i) {
        const char a = path[i], b = folder[i];
        if (a == '\0') return false;
        const bool same = a == b || (a >= 'A' && a <= 'Z' && a + 32 == b) ||
                          (b >= 'A' && b <= 'Z' && b + 32 == a);
        if (!same) return false;
    }
    return folder[length - 1] == '\\' || path[length] == '\\';
}

void Utf8ToAnsi(char* text, uint32_t room) {
    bool ascii = true;
    for (const char* c = text; *c != '\0'; ++c) ascii &= static_cast<unsigned char>(*c) < 0x80;
    if (ascii || room == 0) return;
    WCHAR wide[2048];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, 2048) == 0) return;
    char ansi[4096];
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi, nullptr, nullptr) == 0) return;
    uint32_t n = 0;
    for (; ansi[n] != '\0' && n + 1 < room; ++n) text[n] = ansi[n];
    text[n] = '\0';
}

void FailCommitAfter(uint32_t nth) { commitFaultCountdown = nth; }
void ReserveNextAt(void* address) { reservationPlace = address; }
void FailHeap(bool refuse) { heapFault = refuse; }
uint32_t HeapRequestCount() { return heapRequests; }

}  // namespace korvane::os
