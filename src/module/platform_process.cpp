// platform_process.cpp - the Windows services behind platform.h that only the
// other-process resolver calls (symbols/process_frames.h); kept apart so that
// the DLL does not carry them.
#include "module/platform.h"

#include <windows.h>

namespace korvane::os {

bool ReadProcessBytes(void* process, uintptr_t address, void* target, uint32_t bytes) {
    SIZE_T read = 0;
    return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), target, bytes, &read) &&
           read == bytes;
}

// The path in UTF-8, opened in its wide long-path form, as MapImageFile
// opens a module's file: any name and length the file system takes.
bool MapFile(const char* path, FileView* view) {
    *view = FileView();
    constexpr DWORD kRoom = 32768 + 8;  // a long path; from the process heap, not the stack
    WCHAR* name = static_cast<WCHAR*>(SystemHeapAllocate(2 * kRoom * sizeof(WCHAR)));
    if (name == nullptr) return false;
    WCHAR* full = name + kRoom;
    const bool named =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, name, kRoom - 8) != 0 &&
        LongPathForm(name, full, kRoom);
    HANDLE file = named ? CreateFileW(full, GENERIC_READ,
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

}  // namespace korvane::os
