// An MSVC-ABI client of Korvane.dll: compiled by clang-cl for
// i686-pc-windows-msvc without a C run-time, linked by lld-link against
// Korvane.lib, and run under korvane-monitor, which shows what it writes to
// the debugger output (check_msvc_client.sh compares it). It uses every
// export and exits with 0, or with the number of the first failed check.
#include "msvc_checks.h"
#include "msvc_platform.h"

namespace msvc_client {
namespace {

using Check = unsigned int (*)();

unsigned int RunAll(const Check* checks, int count) {
    for (int i = 0; i < count; ++i)
        if (unsigned int failed = checks[i]()) return failed;
    return 0;
}

unsigned int TracePoolAndReport() {
    DebugTraceMMgr("msvc client: %d size classes, %d to %d bytes\n", 24, nDumbAllocBlockSizes[0],
                   nDumbAllocBlockSizes[23]);
    DebugTraceMMgr("msvc client: %s, %s\n", "compiled by clang-cl", "linked by lld-link");
    DumpMemoryBlockUtilization();
    ReleaseHeldBlocks();
    return 0;
}

constexpr Check kChecks[] = {
    &CheckExportedData,  &CheckOperators,           &CheckOtherThread,      &TracePoolAndReport,
    &CheckProcessEngine, &CheckCurrentPointCapture, &CheckExceptionCapture, &CheckSymAccessTest,
    &CheckTracker,       &CheckOwnEngine,
};

}  // namespace

bool SameText(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b)
        if (*a == '\0') return true;
    return false;
}

bool EndsWith(const char* text, const char* tail) {
    size_t textLength = 0, tailLength = 0;
    while (text[textLength]) ++textLength;
    while (tail[tailLength]) ++tailLength;
    return tailLength <= textLength && SameText(text + textLength - tailLength, tail);
}

}  // namespace msvc_client

extern "C" void ClientMain() {
    const unsigned int failed = msvc_client::RunAll(
        msvc_client::kChecks, sizeof msvc_client::kChecks / sizeof msvc_client::kChecks[0]);
    if (failed) DebugTraceMMgr("msvc client: check %d failed\n", failed);
    ExitProcess(failed);
}
