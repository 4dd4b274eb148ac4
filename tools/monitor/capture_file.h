// capture_file.h - reads a saved capture (an --out file) into snapshots.
#ifndef KORVANE_MONITOR_CAPTURE_FILE_H
#define KORVANE_MONITOR_CAPTURE_FILE_H

#include <windows.h>

#include <string>

#include "report/capture.h"

namespace korvane::monitor {

// How a capture's text is taken: as its bytes (for --diff, whose output
// shows the names as the program sent them), or as UTF-8 (for the JSON and
// the page), reading each line that is not UTF-8 in the ANSI code page.
enum class CaptureText { Bytes, Utf8 };

// False with the system's error when the file cannot be opened or read.
// The capture's source is `displayName`.
bool ReadCaptureFile(const std::wstring& path, const std::string& displayName, CaptureText text,
                     report::Capture& capture, DWORD& error);

}  // namespace korvane::monitor

#endif
