// message_sink.h - writes each debuggee message to standard output and the
// optional --out file.
#ifndef KORVANE_MONITOR_MESSAGE_SINK_H
#define KORVANE_MONITOR_MESSAGE_SINK_H

#include <windows.h>

#include <string>

#include "monitor/capture_recorder.h"
#include "monitor/text_encoding.h"

namespace korvane::monitor {

class MessageSink {
public:
    // `file` may be INVALID_HANDLE_VALUE; the sink does not own the handles.
    // `recorder`, when given, also gets every message (without prefix), as
    // UTF-8.
    MessageSink(HANDLE output, HANDLE file, bool pidPrefix, CaptureRecorder* recorder = nullptr);

    // One message, with its "[PID] " prefix when asked for, written with
    // WriteFile straight to each handle: no run-time buffering, line-end or
    // code-page translation stands between the debuggee and the reader.
    void Write(DWORD processId, const std::string& text, TextEncoding encoding);

    // The monitor's own report about process `processId` (a crash), UTF-8:
    // to `console` as it stands, and like a message of that process to the
    // file and the recorder, so that a capture holds it among the
    // program's messages.
    void WriteReport(DWORD processId, const std::string& text, HANDLE console);

    // The error of the first write to `file` that failed, or 0. The file
    // gets nothing after it (what it holds is cut there); the output goes on.
    DWORD FileError() const { return fileError_; }

    // The bytes that Write sends for a message.
    std::string Format(DWORD processId, const std::string& text) const;

private:
    HANDLE output_;
    HANDLE file_;
    bool pidPrefix_;
    CaptureRecorder* recorder_;
    DWORD fileError_ = 0;
};

}  // namespace korvane::monitor

#endif
