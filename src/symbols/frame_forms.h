// frame_forms.h - one frame of a call stack and its line: which address it
// is looked up at, the form of its line, and the writer and the parser of
// that form, side by side so that neither can change alone.
//
// Its users: the checked build's misuse and leak reports, the tracker's
// allocation report (the address rule), the other-process resolver
// (process_frames.h), and the capture parser (tools/report/leak_line.cpp).
// Portable C++ with no system header and no allocation: the parser also
// builds natively, for fuzzing, and the writer runs inside the library's
// own operators.
//
// The line of a frame, in one of two forms:
//     FILE(LINE): FUNCTION          where a source file and line resolved
//     MODULE+0xOFFSET: FUNCTION     where none did
// In the second, MODULE is the image's file name, OFFSET the looked-up
// address's distance from its base (hex, no leading zeros) and FUNCTION the
// nearest name the image exports at or below it, or "?"; an address in no
// image reads "?+0xADDRESS: ?". HasSourceLine is the rule between the two,
// the same for the checked DLL's reports and the monitor's crash report.
// Every form is written by its own Write... function and read by the
// matching Parse... one below; ParseFrameLine tries each form in turn.
#ifndef KORVANE_SYMBOLS_FRAME_FORMS_H
#define KORVANE_SYMBOLS_FRAME_FORMS_H

#include <stdint.h>

#include <string_view>

namespace korvane::frames {

// ---- The address a frame is looked up at -----------------------------------
enum FrameKind : uint32_t {
    kExecutingFrame,  // the instruction itself: a fault's first frame, the point a walk starts at
    kReturnFrame,     // a return address: the instruction after a call
};

// A return address is the instruction after the call, which may already
// belong to the next statement (or the next function, after a call that
// does not return): it is looked up one byte back, inside the call.
constexpr uint32_t LookUpAddress(uint32_t address, FrameKind kind) {
    return kind == kReturnFrame && address != 0 ? address - 1 : address;
}

// Frame `index` of a walk from a context (an exception's, or the current
// point): the first is the context's own instruction, every outer one a
// return address. A recorded chain of return addresses is kReturnFrame
// throughout.
constexpr FrameKind WalkedFrameKind(uint32_t index) {
    return index == 0 ? kExecutingFrame : kReturnFrame;
}

// ---- The forms -------------------------------------------------------------
inline constexpr char kUnresolved[] = "?";  // a file or function that does not resolve
inline constexpr char kLineOpen[] = "(";
inline constexpr char kLineClose[] = "): ";
inline constexpr uint32_t kLineDigits = 11;  // "-2147483648"

// What the writer is given: zero-terminated texts (the symbol engine's).
struct FrameText {
    const char* szFile;
    int32_t nLine;
    const char* szFunction;
};

// What the parser gives back: views into the parsed line. A line of the
// module form has no file: sModule and nOffset are set instead.
struct ParsedFrame {
    std::string_view sFile;
    int32_t nLine = 0;
    std::string_view sFunction;
    std::string_view sModule;
    uint32_t nOffset = 0;
};

// A frame without a source line, as the monitor's crash report writes it.
struct ModuleFrameText {
    const char* szModule;
    uint32_t nOffset;        // from the module's base, of the looked-up address
    const char* szFunction;  // the nearest exported name, or "?"
};
inline constexpr char kOffsetOpen[] = "+0x";
inline constexpr char kFunctionOpen[] = ": ";

// MODULE: an image path's file name, after its last separator.
inline const char* ModuleBaseName(const char* path) {
    const char* base = path;
    for (const char* c = path; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/') base = c + 1;
    return base;
}

// Whether a frame prints in the source line's form: a file and a line
// resolved. Otherwise it prints in its module's.
constexpr bool HasSourceLine(const char* file, int32_t line) {
    return line > 0 && file != nullptr && file[0] != '\0' &&
           !(file[0] == kUnresolved[0] && file[1] == '\0');
}

// A bounded line being written: everything past room - 1 characters is cut,
// and the text stays terminated, as the library's formatter cuts.
class LineWriter {
public:
    LineWriter(char* target, uint32_t room) : pTarget(target), nRoom(room) {
        if (room != 0) target[0] = '\0';
    }
    void Put(const char* text) {
        for (; *text != '\0'; ++text) Put(*text);
    }
    void Put(char c) {
        if (nLength + 1 >= nRoom) return;
        pTarget[nLength++] = c;
        pTarget[nLength] = '\0';
    }
    void PutDecimal(int32_t value) {
        char digits[kLineDigits];
        uint32_t count = 0;
        uint32_t magnitude =
            value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) Put('-');
        while (count != 0) Put(digits[--count]);
    }
    uint32_t Length() const { return nLength; }

private:
    char* pTarget;
    uint32_t nRoom;
    uint32_t nLength = 0;
};

// A line number as the writer writes it: an optional '-' and decimal digits
// within 32 bits.
constexpr bool ParseLineNumber(std::string_view text, int32_t& value) {
    if (text.empty() || text.size() > kLineDigits) return false;
    const bool negative = text[0] == '-';
    if (negative && text.size() == 1) return false;
    int64_t magnitude = 0;
    for (size_t at = negative ? 1 : 0; at < text.size(); ++at) {
        const unsigned digit = static_cast<unsigned char>(text[at]) - static_cast<unsigned>('0');
        if (digit > 9) return false;
        magnitude = magnitude * 10 + digit;
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
    value = static_cast<int32_t>(signedValue);
    return true;
}

// ---- FILE(LINE): FUNCTION --------------------------------------------------
inline void WriteSourceLine(LineWriter& line, const FrameText& frame) {
    line.Put(frame.szFile);
    line.Put(kLineOpen);
    line.PutDecimal(frame.nLine);
    line.Put(kLineClose);
    line.Put(frame.szFunction);
}

// The file runs up to the first "(LINE): " whose LINE parses: a Windows
// path holds no colon past its drive, so no "(N): " of its own, while a
// function's name may hold any of "(", ")", ":" and spaces.
constexpr bool ParseSourceLine(std::string_view text, ParsedFrame& frame) {
    constexpr std::string_view open = kLineOpen, close = kLineClose;
    for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
        const size_t end = text.find(close, at);
        if (end == std::string_view::npos) return false;
        int32_t number = 0;
        if (ParseLineNumber(text.substr(at + open.size(), end - at - open.size()), number)) {
            frame.sFile = text.substr(0, at);
            frame.nLine = number;
            frame.sFunction = text.substr(end + close.size());
            return true;
        }
    }
    return false;
}

// ---- MODULE+0xOFFSET: FUNCTION ---------------------------------------------
inline void WriteModuleLine(LineWriter& line, const ModuleFrameText& frame) {
    static constexpr char digits[] = "0123456789ABCDEF";
    line.Put(frame.szModule);
    line.Put(kOffsetOpen);
    int shift = 28;
    while (shift > 0 && (frame.nOffset >> shift & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) line.Put(digits[frame.nOffset >> shift & 0xF]);
    line.Put(kFunctionOpen);
    line.Put(frame.szFunction);
}

// The module runs up to the last "+0x" before the first ": " after it whose
// digits parse: a module's file name holds no colon.
constexpr bool ParseModuleLine(std::string_view text, ParsedFrame& frame) {
    constexpr std::string_view open = kOffsetOpen, close = kFunctionOpen;
    const size_t end = text.find(close);
    if (end == std::string_view::npos) return false;
    const size_t at = text.substr(0, end).rfind(open);
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = text.substr(at + open.size(), end - at - open.size());
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t value = 0;
    for (char c : digits) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    frame.sModule = text.substr(0, at);
    frame.nOffset = value;
    frame.sFunction = text.substr(end + close.size());
    return true;
}

// ---- The frame's line, whichever form --------------------------------------
// Writes `indent`, the frame's line and "\n" into `target` (room bytes, cut
// to room - 1 characters, always terminated); returns the length written.
inline uint32_t WriteFrameLine(char* target, uint32_t room, const char* indent,
                               const FrameText& frame) {
    LineWriter line(target, room);
    line.Put(indent);
    WriteSourceLine(line, frame);
    line.Put('\n');
    return line.Length();
}

// The same, in whichever form HasSourceLine picks: `module` is used when
// `frame` has no source line.
inline uint32_t WriteFrameLine(char* target, uint32_t room, const char* indent,
                               const FrameText& frame, const ModuleFrameText& module) {
    if (HasSourceLine(frame.szFile, frame.nLine))
        return WriteFrameLine(target, room, indent, frame);
    LineWriter line(target, room);
    line.Put(indent);
    WriteModuleLine(line, module);
    line.Put('\n');
    return line.Length();
}

// Reads a frame's line without its indent and line end; false when no form
// matches (`frame` may then hold part of a form).
constexpr bool ParseFrameLine(std::string_view text, ParsedFrame& frame) {
    return ParseSourceLine(text, frame) || ParseModuleLine(text, frame);
}

}  // namespace korvane::frames

#endif  // KORVANE_SYMBOLS_FRAME_FORMS_H
