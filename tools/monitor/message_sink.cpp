#include "monitor/message_sink.h"

namespace korvane::monitor {

namespace {
// The error that stopped the write, or 0. A failure never stops the
// debuggee: the caller decides what it means.
DWORD WriteAll(HANDLE handle, const std::string& bytes) {
    // No zero-byte writes: a pipe reader would take one for the end.
    size_t done = 0;
    while (done < bytes.size() && handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(bytes.size() - done);
        if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr))
            return GetLastError();
        if (written == 0) return ERROR_WRITE_FAULT;
        done += written;
    }
    return 0;
}
}  // namespace

MessageSink::MessageSink(HANDLE output, HANDLE file, bool pidPrefix, CaptureRecorder* recorder)
    : output_(output), file_(file), pidPrefix_(pidPrefix), recorder_(recorder) {}

std::string MessageSink::Format(DWORD processId, const std::string& text) const {
    if (!pidPrefix_) return text;
    return "[" + std::to_string(processId) + "] " + text;
}

void MessageSink::Write(DWORD processId, const std::string& text, TextEncoding encoding) {
    std::string bytes = Format(processId, text);
    // A reader of the output that went away is no failure of the run.
    WriteAll(output_, bytes);
    if (fileError_ == 0) fileError_ = WriteAll(file_, bytes);
    if (recorder_ != nullptr) recorder_->Record(processId, text, encoding);
}

void MessageSink::WriteReport(DWORD processId, const std::string& text, HANDLE console) {
    WriteAll(console, text);
    if (fileError_ == 0) fileError_ = WriteAll(file_, Format(processId, text));
    if (recorder_ != nullptr) recorder_->Record(processId, text, TextEncoding::Utf8);
}

}  // namespace korvane::monitor
