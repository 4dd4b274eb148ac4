// Linked into korvane-monitor-refusing.exe beside the monitor's own main:
// before the monitor starts, its recorder is set to refuse every message
// after the number in KORVANE_TEST_RECORDER_KEEPS, as if memory had run out.
#include <windows.h>

#include <cstdlib>

#include "monitor/capture_recorder.h"

namespace {
bool SetRefusal() {
    char value[32];
    DWORD length = GetEnvironmentVariableA("KORVANE_TEST_RECORDER_KEEPS", value, sizeof value);
    if (length == 0 || length >= sizeof value) return false;
    korvane::monitor::CaptureRecorder::RefuseAfterForTests(std::strtoul(value, nullptr, 10));
    return true;
}

const bool refusalSet = SetRefusal();
}  // namespace
