// leak_settings.cpp - see leak_settings.h.
#include "checked/leak_settings.h"

#include <stdint.h>

#include "module/platform.h"
#include "checked/alloc_records.h"
#include "checked/entry_frames.h"
#include "checked/heap_checks.h"
#include "checked/heap_watch.h"
#include "checked/misuse_report.h"
#include "checked/report_output.h"
#include "checked/runtime_blocks.h"
#include "checked/suppressions.h"

namespace korvane::pool::checked {
namespace {

constexpr uint32_t kValueBytes = 1024;
// A UTF-16 unit takes at most 3 bytes in UTF-8 (a surrogate pair takes 4 for its two units), so
// 32768 units need up to 98304 bytes.
constexpr uint32_t kPathBytes = 32768 * 3;  // the longest path, in UTF-8
constexpr uint32_t kShownCharacters = 32;   // of a value too long to take
constexpr uint32_t kMaxQuarantineBytes = 1u << 30;

// Static because two buffers of 96 KiB each are too much to put on a thread's stack.
char reportPath[kPathBytes];
char suppressPath[kPathBytes];

// A plain decimal from `low` to `high`; false for anything else.
bool ParseNumber(const char* text, uint32_t low, uint32_t high, uint32_t* number) {
    // 64 bits wide so that the range check sees the overflow: with `high` 4294967295, the text
    // 4294967296 reaches 429496729 * 10 + 6, which is above `high` and refused, where 32 bits
    // would wrap to 0.
    uint64_t value = 0;
    uint32_t digits = 0;
    for (; text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
        if (value > high) return false;
    }
    // Refuses empty text, a sign or space in front, and anything after the digits, such as "16k";
    // leading zeros pass. `*number` is written only on success, so callers preload it with their
    // default.
    if (digits == 0 || text[digits] != '\0' || value < low) return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

// One setting: its name, what it takes and the default taken otherwise.
struct Setting {
    // The texts serve only the messages. The range and default really applied are in the reader
    // functions, so a change there must be made here too.
    const char* szName;
    const char* szWhat;
    const char* szDefault;
};

constexpr Setting kLeaks{"KORVANE_LEAKS", "0 or 1", "1"};
constexpr Setting kStackFrames{"KORVANE_STACK_FRAMES", "a number from 1 to 64", "16"};
constexpr Setting kBreakNumber{"KORVANE_BREAK_ON_ALLOC",
                               "an allocation number from 1 to 4294967295", "none"};
constexpr Setting kReportAll{"KORVANE_REPORT_ALL", "0 or 1", "0"};
constexpr Setting kBreakOnMisuse{"KORVANE_BREAK_ON_MISUSE", "0 or 1", "0"};
constexpr Setting kFullStacks{"KORVANE_FULL_STACKS", "0 or 1", "0"};
constexpr Setting kSuppressStats{"KORVANE_SUPPRESS_STATS", "0 or 1", "0"};
constexpr Setting kQuarantine{"KORVANE_QUARANTINE_BYTES", "a number of bytes from 0 to 1073741824",
                              "16777216"};

void ReportBadValue(const Setting& setting, const char* value) {
    char shown[kEchoBytes];
    EscapeValue(value, shown, kEchoBytes);
    EmitFormat("korvane: %s=%s is not %s; the default %s is taken\n", setting.szName, shown,
               setting.szWhat, setting.szDefault);
}

// A value too long for its room: its start and its length stand for it.
void ReportLongValue(const char* name, char* start, uint32_t characters, const char* what,
                     const char* taken) {
    // `n` counts bytes and `shown` counts characters: a UTF-8 byte of the form 10xxxxxx continues
    // a character and is not counted. With two-byte characters the first loop stops at n = 63,
    // after the 32nd lead byte, and the second moves on to 64.
    uint32_t n = 0;
    for (uint32_t shown = 0; start[n] != '\0' && shown < kShownCharacters; ++n)
        if ((static_cast<unsigned char>(start[n]) & 0xC0) != 0x80) ++shown;
    while ((static_cast<unsigned char>(start[n]) & 0xC0) == 0x80) ++n;  // end on a whole character
    // Cuts the caller's own buffer, so the value can't be used after this call.
    start[n] = '\0';
    char shown[kEchoBytes];
    EscapeValue(start, shown, kEchoBytes);
    EmitFormat("korvane: %s=%s... (%u characters) is not %s; the default %s is taken\n", name,
               shown, characters, what, taken);
}

// True when the setting is set and its value, whole, is in `value`; a value
// too long is reported and not taken.
bool ReadSetting(const Setting& setting, char* value) {
    // A count of 0 is taken as unset and passes without a message.
    const os::EnvironmentValue read = os::ReadEnvironment(setting.szName, value, kValueBytes);
    if (read.nCharacters == 0) return false;
    if (read.bWhole) return true;
    ReportLongValue(setting.szName, value, read.nCharacters, setting.szWhat, setting.szDefault);
    return false;
}

// Unset or too long leaves the configuration's initial value alone; a bad value is reported and
// the preloaded 1 is stored. The next three readers follow the same pattern.
void ReadLeaks(char* value) {
    if (!ReadSetting(kLeaks, value)) return;
    uint32_t on = 1;
    if (!ParseNumber(value, 0, 1, &on)) ReportBadValue(kLeaks, value);
    recordsConfig.bOn = on != 0;
}

void ReadStackFrames(char* value) {
    if (!ReadSetting(kStackFrames, value)) return;
    uint32_t frames = kDefaultStackFrames;
    if (!ParseNumber(value, 1, kMaxStackFrames, &frames)) ReportBadValue(kStackFrames, value);
    recordsConfig.nStackFrames = frames;
}

void ReadBreakNumber(char* value) {
    if (!ReadSetting(kBreakNumber, value)) return;
    // 0 stands for no number, which is why the accepted range starts at 1.
    uint32_t number = 0;
    if (!ParseNumber(value, 1, 0xFFFFFFFFu, &number)) ReportBadValue(kBreakNumber, value);
    recordsConfig.nBreakNumber = number;
}

constexpr Setting kWatchMalloc{"KORVANE_WATCH_MALLOC", "0, 1 or verbose", "1"};

WatchMode ReadWatchMalloc(char* value) {
    if (!ReadSetting(kWatchMalloc, value)) return kWatchOn;
    if (value[0] == '0' && value[1] == '\0') return kWatchOff;
    if (value[0] == '1' && value[1] == '\0') return kWatchOn;
    const char verbose[] = "verbose";
    uint32_t n = 0;
    while (verbose[n] != '\0' && value[n] == verbose[n]) ++n;
    // Both texts must end together: "verb" stops with 'o' still to match, and "verbosely" has 'l'
    // left over. Neither is accepted.
    if (verbose[n] == '\0' && value[n] == '\0') return kWatchVerbose;
    ReportBadValue(kWatchMalloc, value);
    return kWatchOn;
}

void ReadQuarantineBytes(char* value) {
    if (!ReadSetting(kQuarantine, value)) return;
    uint32_t bytes = kDefaultQuarantineBytes;
    if (!ParseNumber(value, 0, kMaxQuarantineBytes, &bytes)) ReportBadValue(kQuarantine, value);
    SetQuarantineBytes(bytes);
}

// A switch, 0 or 1; `fallback` when unset or not a switch.
bool ReadSwitch(const Setting& setting, char* value, bool fallback) {
    // Unlike the readers above, this one gives a result in every case, so its callers assign it
    // unconditionally.
    if (!ReadSetting(setting, value)) return fallback;
    uint32_t on = fallback ? 1 : 0;
    if (!ParseNumber(value, 0, 1, &on)) ReportBadValue(setting, value);
    return on != 0;
}

void ReadSuppressions(char* value) {
    // Read before the rules because LoadSuppressions takes the switch as an argument.
    const bool perRule = ReadSwitch(kSuppressStats, value, false);
    const os::EnvironmentValue read =
        os::ReadEnvironment("KORVANE_SUPPRESS", suppressPath, kPathBytes);
    if (read.nCharacters == 0) return;
    if (read.bWhole) return LoadSuppressions(suppressPath, perRule);
    ReportLongValue("KORVANE_SUPPRESS", suppressPath, read.nCharacters, "a path that fits", "none");
}

// First, so that the other settings' messages reach the file too.
void ReadReportFile() {
    const os::EnvironmentValue read =
        os::ReadEnvironment("KORVANE_REPORT_FILE", reportPath, kPathBytes);
    if (read.nCharacters == 0) return;
    if (read.bWhole) return OpenReportFile(reportPath);
    ReportLongValue("KORVANE_REPORT_FILE", reportPath, read.nCharacters, "a path that fits",
                    "none");
}

}  // namespace

// False until LoadLeakSettings has read its switch.
bool fullStacks;

void LoadLeakSettings() {
    // One scratch buffer for all the short settings: each reader overwrites it, so no pointer into
    // it may be kept.
    char value[kValueBytes];
    ReadReportFile();
    ReadLeaks(value);
    ReadStackFrames(value);
    ReadBreakNumber(value);
    ReadQuarantineBytes(value);
    misuseConfig.bReportAll = ReadSwitch(kReportAll, value, false);
    misuseConfig.bBreakOnMisuse = ReadSwitch(kBreakOnMisuse, value, false);
    fullStacks = ReadSwitch(kFullStacks, value, false);
    ReadSuppressions(value);
    const WatchMode watch = ReadWatchMalloc(value);
    os::OwnModuleRange(&recordsConfig.nSkipLow, &recordsConfig.nSkipHigh);
    NoteRuntimeLibrary();
    prepareSymbols = PrepareReportSymbols;
    // Started last, once the settings, the module's own address range and the symbol hook are in
    // place, though its mode was read earlier.
    StartHeapWatch(watch);
}

}  // namespace korvane::pool::checked
