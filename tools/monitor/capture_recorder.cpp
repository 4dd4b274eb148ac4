/*
 * Feeds messages to a capture parser under one mutex, so that another thread can ask for the
 * collected result while messages still arrive. A bad_alloc while a message is handled sets the
 * stop flag, after which Record returns without touching the parser.
 */
#include "monitor/capture_recorder.h"

#include <cstdint>
#include <new>
#include <utility>

namespace korvane::monitor {

namespace {
size_t refuseAfter = SIZE_MAX;
}  // namespace

void CaptureRecorder::RefuseAfterForTests(size_t messages) { refuseAfter = messages; }

CaptureRecorder::CaptureRecorder(std::string source)
    : startTick_(GetTickCount64()), parser_(std::move(source)) {}

void CaptureRecorder::Record(DWORD processId, const std::string& text, TextEncoding encoding) {
    int64_t timeMs = static_cast<int64_t>(GetTickCount64() - startTick_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    try {
        // The count is of messages let through to the parser: with a limit of 2 the third call
        // throws, into the same catch as a real failure.
        if (recorded_ >= refuseAfter) throw std::bad_alloc();
        ++recorded_;
        // Korvane's own messages are UTF-8 (file names, settings); other
        // narrow text is in the ANSI code page.
        if (encoding == TextEncoding::Ansi)
            parser_.AddMessage(CaptureLineToUtf8(text), timeMs, processId);
        else
            parser_.AddMessage(text, timeMs, processId);
    } catch (const std::bad_alloc&) {
        stopped_ = true;
    }
}

bool CaptureRecorder::Stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

report::Capture CaptureRecorder::Collected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parser_.Collected();
}

}  // namespace korvane::monitor
