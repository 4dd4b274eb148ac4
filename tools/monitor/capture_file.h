// capture_file.h - reads a saved capture (an --out file) into snapshots.
#ifndef KORVANE_MONITOR_CAPTURE_FILE_H
#define KORVANE_MONITOR_CAPTURE_FILE_H

#include <windows.h>

#include <string>

#include "report/capture.h"

namespace korvane::monitor {

// False with the system's error when the file cannot be opened or read.
// The capture's source is `displayName`.
bool ReadCaptureFile(const std::wstring& path, const std::string& displayName,
                     report::Capture& capture, DWORD& error);

}  // namespace korvane::monitor

#endif
