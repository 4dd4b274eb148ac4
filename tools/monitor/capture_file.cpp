#include "monitor/capture_file.h"

#include <vector>

#include "report/capture_parser.h"

namespace korvane::monitor {

bool ReadCaptureFile(const std::wstring& path, const std::string& displayName,
                     report::Capture& capture, DWORD& error) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    // In pieces: the parser keeps no more of the text than a line.
    report::CaptureParser parser(displayName);
    std::vector<char> buffer(1u << 20);
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            error = GetLastError();
            ok = false;
            break;
        }
        if (got == 0) break;
        parser.AddText(std::string_view(buffer.data(), got));
    }
    CloseHandle(file);
    if (ok) capture = parser.Finish();
    return ok;
}

}  // namespace korvane::monitor
