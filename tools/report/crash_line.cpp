/*
 * Turns the text of a crash report into a Crash, one line per call. ParseCrashHead must accept the
 * first line; AddCrashLine then takes the following ones with the same Crash, until it returns
 * false or sets `ended`. Both work on views of the line and copy what they keep into strings. A
 * refused line leaves the Crash as it was.
 */
#include "report/crash_line.h"

#include "report/report_line.h"
#include "symbols/frame_forms.h"

namespace korvane::report {

namespace {
constexpr std::string_view kIndent = "    ";

bool StartsWith(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "0x" and 1 to 8 hex digits, the whole of `text`.
bool ParseHex(std::string_view text, uint32_t& value) {
    // At most ten characters means eight digits, so the shifts below cannot push a digit out of 32
    // bits. Lower-case digits are refused. `value` may hold a partial result after a failure.
    if (!StartsWith(text, "0x") || text.size() < 3 || text.size() > 10) return false;
    value = 0;
    for (char c : text.substr(2)) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

// Cuts `text` at the first `separator`: the part before it, `text` after it.
bool Take(std::string_view& text, std::string_view separator, std::string_view& before) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) return false;
    before = text.substr(0, at);
    text.remove_prefix(at + separator.size());
    return true;
}

// Splits "access violation reading 0x10" into name "access violation", access "reading" and
// address 0x10. When the address does not parse, or for other exceptions, the whole text becomes
// the name.
void ParseAccess(std::string_view name, Crash& crash) {
    for (std::string_view kind : {"reading", "writing", "executing"}) {
        std::string prefix = "access violation " + std::string(kind) + " ";
        uint32_t address = 0;
        if (StartsWith(name, prefix) && ParseHex(name.substr(prefix.size()), address)) {
            crash.name = "access violation";
            crash.access = std::string(kind);
            crash.address = address;
            return;
        }
    }
    crash.name = std::string(name);
}

// "FILE(LINE): FUNCTION" or "MODULE+0xOFFSET: FUNCTION" (frame_forms.h);
// module "?" is an address outside every module.
bool ParseFrame(std::string_view text, CrashFrame& frame) {
    frames::ParsedFrame parsed;
    if (!frames::ParseFrameLine(text, parsed)) return false;
    frame.function = std::string(parsed.sFunction);
    if (parsed.sModule.empty()) {
        frame.file = std::string(parsed.sFile);
        // With no module to be relative to, the offset is the address itself.
        frame.line = parsed.nLine;
    } else if (parsed.sModule == frames::kUnresolved) {
        frame.address = parsed.nOffset;
    } else {
        frame.module = std::string(parsed.sModule);
        frame.offset = parsed.nOffset;
    }
    return true;
}
}  // namespace

bool ParseCrashHead(std::string_view body, Crash& crash) {
    std::string_view rest = body, before;
    uint32_t process = 0, code = 0, at = 0, thread = 0;
    if (!StartsWith(rest, "korvane-monitor: process ")) return false;
    rest.remove_prefix(25);
    if (!Take(rest, " died of exception ", before) || !ParseUnsigned(before, process)) return false;
    if (!Take(rest, " (", before) || !ParseHex(before, code)) return false;
    // Searched from the end because the name may itself contain parentheses.
    size_t tail = rest.rfind(") at 0x");
    if (tail == std::string_view::npos) return false;
    std::string_view name = rest.substr(0, tail);
    // Steps over ") at " only, since ParseHex needs the "0x".
    rest.remove_prefix(tail + 5);
    if (!Take(rest, " in thread ", before) || !ParseHex(before, at) || !ParseUnsigned(rest, thread))
        return false;
    // Written only once the whole line has parsed.
    crash.process = process;
    crash.code = code;
    crash.at = at;
    crash.thread = thread;
    ParseAccess(name, crash);
    return true;
}

bool AddCrashLine(std::string_view body, Crash& crash, bool& ended) {
    // The hint is the one line without an indent, so it is tested before the indent check. `ended`
    // is only ever set here, so the caller must start it at false.
    if (StartsWith(body, "the address ")) {
        crash.hint = std::string(body);
        ended = true;
        return true;
    }
    if (!StartsWith(body, kIndent)) return false;
    std::string_view text = body.substr(kIndent.size());
    uint32_t count = 0;
    std::string_view rest = text, before;
    if (StartsWith(text, "... ") && EndsWith(text, " frames left out ...")) {
        // 4 and 20 are the lengths of the fixed texts around the number: "... 37 frames left out
        // ..." has 26 characters, leaving 2 for "37".
        if (!ParseUnsigned(text.substr(4, text.size() - 4 - 20), count)) return false;
        crash.leftOut = count;
        return true;
    }
    if (StartsWith(text, "(stack walk stopped: ") && EndsWith(text, ")")) {
        crash.stopped = std::string(text.substr(21, text.size() - 22));
        return true;
    }
    if (StartsWith(text, "(") && EndsWith(text, " times)")) {
        // "(Walk calls itself 12 times)" becomes "Walk calls itself 12", then "Walk" and 12. If
        // that fails, the line is still tried as a frame.
        rest = text.substr(1, text.size() - 8);
        size_t at = rest.rfind(" calls itself ");
        if (at != std::string_view::npos && ParseUnsigned(rest.substr(at + 14), count)) {
            crash.selfCalling = std::string(rest.substr(0, at));
            crash.selfCalls = count;
            return true;
        }
    }
    CrashFrame frame;
    if (!ParseFrame(text, frame)) return false;
    crash.frames.push_back(std::move(frame));
    return true;
}

}  // namespace korvane::report
