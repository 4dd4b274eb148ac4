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
    return query != nullptr ? reinterpret_cast<ShutdownQuery>(reinterpret_cast<void*>(query)) : NeverShuttingDown;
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
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.aStorage));
}
void EnterLock(RecursiveLock& lock) {
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.aStorage));
}
void LeaveLock(RecursiveLock& lock) {
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.aStorage));
}

bool IsUnreadable(const void* address, uint32_t bytes) { return IsBadReadPtr(address, bytes) != 0; }

namespace {
using CharLowerEntry = LPSTR(WINAPI*)(LPSTR);
CharLowerEntry charLower;  // found at the first byte from 0x80 up

// user32.dll is not imported: a console program that loads it no longer
// receives the log-off and shut-down console events. It is loaded only when
// a byte outside ASCII needs the code page's rules, never at load time.
KORVANE_NOINLINE CharLowerEntry FindCharLower() {
    CharLowerEntry found = __atomic_load_n(&charLower, __ATOMIC_ACQUIRE);
    if (found) return found;
    HMODULE user32 = GetModuleHandleA("user32.dll");
    if (!user32) user32 = LoadLibraryExA("user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!user32) user32 = LoadLibraryA("user32.dll");
    if (user32)
        found = reinterpret_cast<CharLowerEntry>(reinterpret_cast<void*>(GetProcAddress(user32, "CharLowerA")));
    __atomic_store_n(&charLower, found, __ATOMIC_RELEASE);
    return found;
}
}  // namespace

// ASCII by hand, which is what CharLowerA gives for it in every code page;
// other bytes by CharLowerA's single-character form: the character in the
// low word of the "string" pointer, the result likewise. Without user32 such
// a byte stays as it is.
char LowerCharacter(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x80) return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : c;
    CharLowerEntry lower = FindCharLower();
    if (!lower) return c;
    const uintptr_t value = byte;
    return static_cast<char>(reinterpret_cast<uintptr_t>(lower(reinterpret_cast<LPSTR>(value))) & 0xFF);
}

void CurrentStackBounds(uintptr_t* low, uintptr_t* high) {
    static_assert(offsetof(NT_TIB, StackBase) == 1 * sizeof(void*) && offsetof(NT_TIB, StackLimit) == 2 * sizeof(void*),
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
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(address), &module)) return nullptr;
    return module;
}

bool MapImageFile(void* module, FileView* view) {
    *view = FileView();
    WCHAR path[2048];
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), path, 2048);
    if (length == 0 || length >= 2048) return false;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    // Relative paths too: Wine resolves them against the current folder, as
    // its dbghelp does. A path with a drive or a leading backslash is DOS
    // already.
    const bool dos = path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
    if (!dosName || path[0] == '\0' || dos) return false;
    WCHAR* wide = dosName(path);
    if (!wide) return false;
    char converted[4096];
    const int length = WideCharToMultiByte(CP_ACP, 0, wide, -1, converted, sizeof converted, nullptr, nullptr);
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

void FailCommitAfter(uint32_t nth) { commitFaultCountdown = nth; }
void ReserveNextAt(void* address) { reservationPlace = address; }
void FailHeap(bool refuse) { heapFault = refuse; }
uint32_t HeapRequestCount() { return heapRequests; }

}  // namespace korvane::os
