/*
 * Turns narrow and UTF-16 text into UTF-8 with the Windows conversion calls, going through UTF-16
 * when the source is in the ANSI code page. A capture line is first checked for well-formed UTF-8
 * and copied if it passes; otherwise it goes to the ANSI conversion, which hands its wide result
 * to the UTF-16 one. The functions share no state.
 */
#include "monitor/text_encoding.h"

#include <windows.h>

#include <algorithm>

namespace korvane::monitor {

namespace {
bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t SequenceLength(std::string_view text, size_t at) {
    auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    // The length test comes before the second byte is read, so a sequence cut off by the end of
    // the text, such as a final E2 82, counts as malformed and is not read past.
    if (length == 0 || at + length > text.size()) return 0;
    // The second byte's range excludes overlong forms, surrogates and
    // values past U+10FFFF.
    unsigned second = byte(at + 1);
    // E0 80 80 fails here because its second byte is below A0, and ED A0 80 (the surrogate D800)
    // fails because A0 is above 9F.
    unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    return length;
}
}  // namespace

std::string WideToUtf8(const wchar_t* text, size_t length) {
    // WideCharToMultiByte treats a length of 0 as an error, so empty text never reaches it.
    if (length == 0) return std::string();
    int wide = static_cast<int>(length);
    // The first call only measures. As the length is passed explicitly, no terminating zero is
    // counted or written.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, wide, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, wide, &utf8[0], size, nullptr, nullptr);
    return utf8;
}

std::string AnsiToUtf8(std::string_view text) {
    if (IsAscii(text)) return std::string(text);
    int narrow = static_cast<int>(text.size());
    int length = MultiByteToWideChar(CP_ACP, 0, text.data(), narrow, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), narrow, &wide[0], length);
    return WideToUtf8(wide.data(), wide.size());
}

bool IsUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        size_t length = SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string CaptureLineToUtf8(std::string_view line) {
    return IsUtf8(line) ? std::string(line) : AnsiToUtf8(line);
}

}  // namespace korvane::monitor
