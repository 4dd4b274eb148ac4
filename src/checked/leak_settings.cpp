// leak_settings.cpp - see leak_settings.h.
#include "checked/leak_settings.h"

#include <stdint.h>

#include "module/platform.h"
#include "checked/alloc_records.h"
#include "checked/heap_checks.h"
#include "checked/misuse_report.h"
#include "checked/report_output.h"
#include "checked/runtime_blocks.h"

namespace korvane::pool::checked {
namespace {

constexpr uint32_t kValueBytes = 1024;
constexpr uint32_t kMaxQuarantineBytes = 1u << 30;

// A plain decimal from `low` to `high`; false for anything else.
bool ParseNumber(const char* text, uint32_t low, uint32_t high, uint32_t* number) {
    uint64_t value = 0;
    uint32_t digits = 0;
    for (; text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
        if (value > high) return false;
    }
    if (digits == 0 || text[digits] != '\0' || value < low) return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

void ReportBadValue(const char* name, const char* value, const char* what, const char* taken) {
    EmitFormat("korvane: %s=%s is not %s; the default %s is taken\n", name, value, what, taken);
}

void ReadLeaks(char* value) {
    if (!os::ReadEnvironment("KORVANE_LEAKS", value, kValueBytes)) return;
    uint32_t on = 1;
    if (!ParseNumber(value, 0, 1, &on)) ReportBadValue("KORVANE_LEAKS", value, "0 or 1", "1");
    recordsConfig.bOn = on != 0;
}

void ReadStackFrames(char* value) {
    if (!os::ReadEnvironment("KORVANE_STACK_FRAMES", value, kValueBytes)) return;
    uint32_t frames = kDefaultStackFrames;
    if (!ParseNumber(value, 1, kMaxStackFrames, &frames))
        ReportBadValue("KORVANE_STACK_FRAMES", value, "a number from 1 to 64", "16");
    recordsConfig.nStackFrames = frames;
}

void ReadBreakNumber(char* value) {
    if (!os::ReadEnvironment("KORVANE_BREAK_ON_ALLOC", value, kValueBytes)) return;
    uint32_t number = 0;
    if (!ParseNumber(value, 1, 0xFFFFFFFFu, &number))
        ReportBadValue("KORVANE_BREAK_ON_ALLOC", value, "an allocation number from 1 to 4294967295", "none");
    recordsConfig.nBreakNumber = number;
}

void ReadQuarantineBytes(char* value) {
    if (!os::ReadEnvironment("KORVANE_QUARANTINE_BYTES", value, kValueBytes)) return;
    uint32_t bytes = kDefaultQuarantineBytes;
    if (!ParseNumber(value, 0, kMaxQuarantineBytes, &bytes))
        ReportBadValue("KORVANE_QUARANTINE_BYTES", value, "a number of bytes from 0 to 1073741824", "16777216");
    SetQuarantineBytes(bytes);
}

}  // namespace

void LoadLeakSettings() {
    char value[kValueBytes];
    if (os::ReadEnvironment("KORVANE_REPORT_FILE", value, kValueBytes)) SetReportFile(value);
    ReadLeaks(value);
    ReadStackFrames(value);
    ReadBreakNumber(value);
    ReadQuarantineBytes(value);
    os::OwnModuleRange(&recordsConfig.nSkipLow, &recordsConfig.nSkipHigh);
    NoteRuntimeLibrary();
    prepareSymbols = PrepareReportSymbols;
}

}  // namespace korvane::pool::checked
