/*
 * Reads a saved capture in pieces of up to one megabyte and feeds them to a parser that builds the
 * snapshots. Taken as bytes, the pieces go straight to the parser. Taken as UTF-8, they first pass
 * through a line buffer, because the encoding is judged on whole lines and a read may end inside a
 * line or a character. The caller's capture is replaced only once the whole file has been read.
 */
#include "monitor/capture_file.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "monitor/text_encoding.h"
#include "report/capture_parser.h"

namespace korvane::monitor {

namespace {
// Hands the parser whole lines as UTF-8; a line cut by the read waits for
// its rest.
class Utf8Lines {
public:
    explicit Utf8Lines(report::CaptureParser& parser) : parser_(parser) {}

    void Add(std::string_view piece) {
        pending_.append(piece);
        // With "ab\ncd" pending, "ab\n" is passed on and "cd" stays for the next piece.
        size_t end = pending_.rfind('\n');
        if (end == std::string::npos) return;
        Pass(std::string_view(pending_).substr(0, end + 1));
        pending_.erase(0, end + 1);
    }

    void Finish() {
        // The last line may have no line break, so whatever is left counts as a line.
        Pass(pending_);
        pending_.clear();
    }

private:
    void Pass(std::string_view lines) {
        if (IsUtf8(lines)) {  // nearly always: the lines go on as they are
            parser_.AddText(lines);
            return;
        }
        while (!lines.empty()) {
            // Without a line break find gives npos, and the minimum then takes the whole rest.
            size_t end = std::min(lines.find('\n'), lines.size() - 1);
            parser_.AddText(CaptureLineToUtf8(lines.substr(0, end + 1)));
            lines.remove_prefix(end + 1);
        }
    }

    report::CaptureParser& parser_;
    std::string pending_;
};
}  // namespace

bool ReadCaptureFile(const std::wstring& path, const std::string& displayName, CaptureText text,
                     report::Capture& capture, DWORD& error) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    // In pieces: the parser keeps no more of the text than a line.
    report::CaptureParser parser(displayName);
    Utf8Lines utf8(parser);
    std::vector<char> buffer(1u << 20);
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            // Saved before CloseHandle, which could change the last error.
            error = GetLastError();
            ok = false;
            break;
        }
        if (got == 0) break;
        std::string_view piece(buffer.data(), got);
        if (text == CaptureText::Utf8)
            utf8.Add(piece);
        else
            parser.AddText(piece);
    }
    CloseHandle(file);
    if (!ok) return false;
    if (text == CaptureText::Utf8) utf8.Finish();
    capture = parser.Finish();
    return ok;
}

}  // namespace korvane::monitor
