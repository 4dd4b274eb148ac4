// debug_capture.h - captures this process's debugger output in-process.
//
// OutputDebugStringA raises DBG_PRINTEXCEPTION_C; a vectored handler copies
// each message into static storage (it must neither allocate nor write to
// the debugger output itself) and lets execution continue.
#ifndef KORVANE_TEST_DEBUG_CAPTURE_H
#define KORVANE_TEST_DEBUG_CAPTURE_H

#include <string>
#include <vector>

namespace korvane::test {

class DebugCapture {
public:
    DebugCapture();   // starts capturing, dropping anything captured before
    ~DebugCapture();  // stops
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    // Every message captured so far, whole, in order of arrival.
    std::vector<std::string> Messages() const;
    // True when a message did not fit the capture's storage.
    bool Overflowed() const;
};

}  // namespace korvane::test

#endif
