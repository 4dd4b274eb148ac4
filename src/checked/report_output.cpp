// report_output.cpp - see report_output.h.
#include "checked/report_output.h"

#include <stdarg.h>

#include "module/platform.h"

namespace korvane::pool::checked {
namespace {

constexpr uint32_t kPathBytes = 1024;

char reportPath[kPathBytes];
void* reportFile;
uint32_t fileState;  // 0: none named or not opened yet; 1: open; 2: refused

void* ReportFile() {
    if (reportPath[0] == '\0') return nullptr;
    uint32_t state = __atomic_load_n(&fileState, __ATOMIC_ACQUIRE);
    if (state == 0) {
        void* file = os::OpenAppendFile(reportPath);
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&fileState, &expected, file ? 1u : 2u, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            if (file) __atomic_store_n(&reportFile, file, __ATOMIC_RELEASE);
            else EmitFormat("korvane: KORVANE_REPORT_FILE=%s cannot be opened; messages go to the debugger output only\n",
                            reportPath);
        }
        state = __atomic_load_n(&fileState, __ATOMIC_ACQUIRE);
    }
    return state == 1 ? __atomic_load_n(&reportFile, __ATOMIC_ACQUIRE) : nullptr;
}

}  // namespace

void Emit(const char* text) {
    os::DebugOutput(text);
    if (void* file = ReportFile()) os::AppendToFile(file, text);
}

void EmitFormat(const char* format, ...) {
    char line[kReportLineBytes];
    va_list arguments;
    va_start(arguments, format);
    os::FormatBounded(line, kReportLineBytes, format, arguments);
    va_end(arguments);
    Emit(line);
}

void SetReportFile(const char* path) {
    uint32_t i = 0;
    for (; i + 1 < kPathBytes && path[i] != '\0'; ++i) reportPath[i] = path[i];
    reportPath[i] = '\0';
}

}  // namespace korvane::pool::checked
