// platform_checked.cpp - the Windows services behind platform.h that only the
// checked build calls; kept apart so the release image does not carry them.
#include "module/platform.h"

#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace korvane::os {

void OwnModuleRange(uintptr_t* low, uintptr_t* high) {
    const char* base = reinterpret_cast<const char*>(&__ImageBase);
    __asm__("" : "+r"(base));  // the headers lie past the DOS header, in the same image
    const IMAGE_NT_HEADERS* headers =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    *low = reinterpret_cast<uintptr_t>(base);
    *high = *low + headers->OptionalHeader.SizeOfImage;
}

}  // namespace korvane::os

namespace korvane::os {

namespace {
// The longest value an environment variable can hold, and the longest path
// the wide calls take, in UTF-16 units. One value or path at a time: the
// settings are read at load, which the loader serialises.
constexpr DWORD kWideRoom = 32768;
WCHAR wideText[kWideRoom];
WCHAR widePath[kWideRoom + 8];

}  // namespace

EnvironmentValue ReadEnvironment(const char* name, char* value, uint32_t room) {
    WCHAR wideName[64];
    uint32_t n = 0;
    for (; name[n] != '\0' && n + 1 < 64; ++n) wideName[n] = static_cast<unsigned char>(name[n]);
    wideName[n] = L'\0';
    if (room != 0) value[0] = '\0';
    const DWORD length = GetEnvironmentVariableW(wideName, wideText, kWideRoom);
    if (length == 0 || length >= kWideRoom || room == 0) return EnvironmentValue{0, false};
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wideText, static_cast<int>(length), nullptr, 0,
                                    nullptr, nullptr);
    const bool whole = bytes > 0 && static_cast<uint32_t>(bytes) < room;
    // A UTF-16 unit takes at most three bytes: a start that surely fits.
    const DWORD taken = whole ? length : ((room - 1) / 3 < length ? (room - 1) / 3 : length);
    bytes = WideCharToMultiByte(CP_UTF8, 0, wideText, static_cast<int>(taken), value,
                                static_cast<int>(room - 1), nullptr, nullptr);
    value[bytes > 0 ? bytes : 0] = '\0';
    return EnvironmentValue{length, whole};
}

void* OpenAppendFile(const char* path) {
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wideText, kWideRoom) == 0)
        return nullptr;
    if (!LongPathForm(wideText, widePath, kWideRoom + 8)) return nullptr;
    HANDLE file = CreateFileW(widePath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// The file's first `room` bytes; false when it cannot be opened or read.
bool ReadFileStart(const char* path, char* target, uint32_t room, uint32_t* bytes) {
    *bytes = 0;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wideText, kWideRoom) == 0)
        return false;
    if (!LongPathForm(wideText, widePath, kWideRoom + 8)) return false;
    HANDLE file = CreateFileW(widePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD read = 0;
    const bool ok = ReadFile(file, target, room, &read, nullptr) != 0;
    CloseHandle(file);
    *bytes = read;
    return ok;
}

bool AppendToFile(void* file, const char* text) {
    DWORD length = 0;
    while (text[length] != '\0') ++length;
    DWORD written = 0;
    return WriteFile(static_cast<HANDLE>(file), text, length, &written, nullptr) &&
           written == length;
}

uint32_t RuntimeLibraryRanges(ImageRange* ranges, uint32_t room) {
    // This module's malloc is an import stub of its own: the run-times are
    // found by name, MinGW's C run-time and the universal one, which a
    // client may use while this module uses the other.
    static const char* const kRuntimes[] = {"msvcrt.dll", "ucrtbase.dll"};
    uint32_t found = 0;
    for (const char* name : kRuntimes) {
        HMODULE runtime = GetModuleHandleA(name);
        if (runtime == nullptr || found == room) continue;
        const char* base = reinterpret_cast<const char*>(runtime);
        const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const IMAGE_NT_HEADERS* headers =
            reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        ranges[found].nLow = reinterpret_cast<uintptr_t>(base);
        ranges[found].nHigh = ranges[found].nLow + headers->OptionalHeader.SizeOfImage;
        ++found;
    }
    return found;
}

bool DebuggerAttached() { return IsDebuggerPresent() != 0; }

void RaiseBreakpoint() { DebugBreak(); }

bool ProtectNoAccess(void* address, uint32_t bytes) {
    DWORD previous = 0;
    return VirtualProtect(address, bytes, PAGE_NOACCESS, &previous) != 0;
}

bool InLoadedImage(uintptr_t address, uint32_t bytes, bool code) {
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    constexpr DWORD kExecutable =
        PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const uintptr_t end = address + bytes;
    if (end < address) return false;
    for (uintptr_t at = address; at < end;) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0)
            return false;
        if (region.State != MEM_COMMIT || region.Type != MEM_IMAGE ||
            (region.Protect & PAGE_GUARD) != 0 ||
            (region.Protect & (code ? kExecutable : kReadable)) == 0)
            return false;
        at = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
    return true;
}

namespace {

void (*accessFaultHandler)(const AccessFault& fault);
void* accessFaultEntry;

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    // ExceptionInformation[0]: 0 a read, 1 a write, 8 an execution.
    const AccessFault fault{
        static_cast<uintptr_t>(record.ExceptionInformation[1]), record.ExceptionInformation[0] == 1,
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record.ExceptionAddress)),
        static_cast<uint32_t>(pointers->ContextRecord->Esp), pointers};
    accessFaultHandler(fault);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool AddAccessFaultHandler(void (*handler)(const AccessFault& fault)) {
    accessFaultHandler = handler;
    accessFaultEntry = AddVectoredExceptionHandler(1, OnException);
    return accessFaultEntry != nullptr;
}

void RemoveAccessFaultHandler() {
    if (accessFaultEntry != nullptr) RemoveVectoredExceptionHandler(accessFaultEntry);
    accessFaultEntry = nullptr;
}

}  // namespace korvane::os

// ---- The heap watch's services -------------------------------------------
namespace korvane::os {

bool WriteCodeWord(void** slot, void* value) {
    DWORD was = 0;
    if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &was)) return false;
    *slot = value;
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof(void*), was, &ignored);
    return true;
}

namespace {
// The loader's list of modules in load order (PEB.Ldr's
// InLoadOrderModuleList), read in place: no call, so that it can be read
// inside the loader, where this module's load is, and by a fault handler.
// Null before the loader has made it.
const LIST_ENTRY* LoadOrderList() {
    const char* peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const char* ldr = *reinterpret_cast<const char* const*>(peb + 0x0C);
    return ldr == nullptr ? nullptr : reinterpret_cast<const LIST_ENTRY*>(ldr + 0x0C);
}

// A loader list entry's fields (LDR_DATA_TABLE_ENTRY, 32-bit), from its
// load-order link.
constexpr uint32_t kEntryBase = 0x18, kEntrySize = 0x20, kEntryFullName = 0x24;

template <class T>
const T& EntryField(const LIST_ENTRY* entry, uint32_t offset) {
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(entry) + offset);
}
}  // namespace

uint32_t LoadedModules(void** bases, uint32_t room) {
    const LIST_ENTRY* head = LoadOrderList();
    uint32_t found = 0;
    if (head == nullptr) return 0;
    for (const LIST_ENTRY* entry = head->Flink; entry != head && found < room; entry = entry->Flink)
        bases[found++] = EntryField<void*>(entry, kEntryBase);
    return found;
}

namespace {
constexpr uint32_t kMostListed = 4096;  // a list being changed under us ends here
struct CountedName {                    // a UNICODE_STRING
    USHORT nLength;                     // in bytes
    USHORT nRoom;
    const WCHAR* pBuffer;
};

// UTF-16 to UTF-8 by hand: no call, so that a fault handler may convert.
void WideToUtf8(const WCHAR* wide, uint32_t units, char* target, uint32_t room) {
    uint32_t n = 0;
    auto put = [&](uint32_t c, uint32_t bytes) {
        if (n + bytes >= room) return false;
        static constexpr uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (uint32_t i = bytes; i-- > 1;)
            target[n + i] = static_cast<char>(0x80 | (c & 0x3F)), c >>= 6;
        target[n] = static_cast<char>(kLead[bytes] | c);
        n += bytes;
        return true;
    };
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t c = wide[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (!put(c, c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4)) break;
    }
    if (room != 0) target[n] = '\0';
}
}  // namespace

bool ImageAt(uintptr_t address, LoadedImage* image, char* path, uint32_t room) {
    const LIST_ENTRY* head = LoadOrderList();
    if (head == nullptr) return false;
    uint32_t seen = 0;
    for (const LIST_ENTRY* entry = head->Flink;
         entry != nullptr && entry != head && seen < kMostListed; entry = entry->Flink, ++seen) {
        const uintptr_t base = EntryField<uintptr_t>(entry, kEntryBase);
        const uint32_t size = EntryField<uint32_t>(entry, kEntrySize);
        if (address < base || address - base >= size) continue;
        const CountedName& name = EntryField<CountedName>(entry, kEntryFullName);
        if (name.pBuffer != nullptr)
            WideToUtf8(name.pBuffer, name.nLength / sizeof(WCHAR), path, room);
        else if (room != 0)
            path[0] = '\0';
        *image = LoadedImage{base, size};
        return true;
    }
    return false;
}

namespace {
struct DllNotification {
    ULONG nFlags;
    const void* pFullName;
    const void* pBaseName;
    void* pBase;
    ULONG nSize;
};
constexpr ULONG kDllLoaded = 1;
void (*moduleLoaded)(void*);
void* notificationCookie;

void CALLBACK OnDllNotification(ULONG reason, const DllNotification* data, void*) {
    if (reason == kDllLoaded && moduleLoaded != nullptr) moduleLoaded(data->pBase);
}
}  // namespace

bool WatchModuleLoads(void (*loaded)(void* base)) {
    using Register = LONG(NTAPI*)(ULONG, void*, void*, void**);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    Register registerCall = ntdll != nullptr
                                ? reinterpret_cast<Register>(reinterpret_cast<void*>(
                                      GetProcAddress(ntdll, "LdrRegisterDllNotification")))
                                : nullptr;
    if (registerCall == nullptr) return false;
    moduleLoaded = loaded;
    return registerCall(0, reinterpret_cast<void*>(OnDllNotification), nullptr,
                        &notificationCookie) == 0;
}

void StopWatchingModuleLoads() {
    using Unregister = LONG(NTAPI*)(void*);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    Unregister unregisterCall = ntdll != nullptr
                                    ? reinterpret_cast<Unregister>(reinterpret_cast<void*>(
                                          GetProcAddress(ntdll, "LdrUnregisterDllNotification")))
                                    : nullptr;
    if (unregisterCall != nullptr && notificationCookie != nullptr)
        unregisterCall(notificationCookie);
    notificationCookie = nullptr;
    moduleLoaded = nullptr;
}

void* ExportedFunction(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void* GetProcAddressFunction() { return reinterpret_cast<void*>(&GetProcAddress); }

bool HeapHoldsBlock(void* heap, const void* block) {
    return heap != nullptr && HeapValidate(static_cast<HANDLE>(heap), 0, block) != 0;
}

}  // namespace korvane::os

namespace korvane::os {

bool ModuleNameOf(void* module, char* name, uint32_t room, bool* inSystemFolder) {
    static WCHAR path[kWideRoom];
    static WCHAR system[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), path, kWideRoom);
    if (length == 0 || length >= kWideRoom || room == 0) return false;
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH + 1);
    *inSystemFolder = systemLength != 0 && systemLength < length &&
                      CompareStringOrdinal(path, static_cast<int>(systemLength), system,
                                           static_cast<int>(systemLength), TRUE) == CSTR_EQUAL &&
                      path[systemLength] == L'\\';
    DWORD start = length;
    while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') --start;
    uint32_t n = 0;
    for (DWORD i = start; i < length && n + 1 < room; ++i) {
        const WCHAR c = path[i];
        name[n++] = c >= L'A' && c <= L'Z' ? static_cast<char>(c - L'A' + 'a')
                    : c < 0x80             ? static_cast<char>(c)
                                           : '?';
    }
    name[n] = '\0';
    return true;
}

}  // namespace korvane::os
