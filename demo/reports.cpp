// reports.cpp - allocation reports in the middle of the demo's run.
#include <windows.h>

#include "Korvane.h"
#include "world.h"

namespace demo {

namespace {
DWORD WINAPI ReportLiveMemory(void* label) {
    DebugTraceMMgr("%s\n", static_cast<const char*>(label));
    DumpMemoryStats();
    return 0;
}
}  // namespace

// It runs on a thread of its own while the caller waits: off the pool's
// owner thread the report's temporary storage comes from the C run-time
// heap, so the pool, and with it the final report's pool figures, stays as
// it would be without these reports.
void LabelledReport(const char* label) {
    HANDLE thread = CreateThread(nullptr, 0, ReportLiveMemory, const_cast<char*>(label), 0,
                                 nullptr);
    if (thread == nullptr) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

}  // namespace demo
