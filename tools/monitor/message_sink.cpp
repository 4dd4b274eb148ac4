#include "monitor/message_sink.h"

namespace korvane::monitor {

namespace {
// A reader that went away must not stop the debuggee, so errors are dropped.
void WriteAll(HANDLE handle, const std::string& bytes) {
    // No zero-byte writes: a pipe reader would take one for the end.
    size_t done = 0;
    while (done < bytes.size() && handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(bytes.size() - done);
        if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr) || written == 0)
            return;
        done += written;
    }
}
}  // namespace

MessageSink::MessageSink(HANDLE output, HANDLE file, bool pidPrefix, CaptureRecorder* recorder)
    : output_(output), file_(file), pidPrefix_(pidPrefix), recorder_(recorder) {}

std::string MessageSink::Format(DWORD processId, const std::string& text) const {
    if (!pidPrefix_) return text;
    return "[" + std::to_string(processId) + "] " + text;
}

void MessageSink::Write(DWORD processId, const std::string& text) {
    std::string bytes = Format(processId, text);
    WriteAll(output_, bytes);
    WriteAll(file_, bytes);
    if (recorder_ != nullptr) recorder_->Record(processId, text);
}

}  // namespace korvane::monitor
