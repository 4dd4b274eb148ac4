// capture_recorder.h - keeps the run's messages, parsed as they arrive, with
// their arrival times, for --html and --json.
#ifndef KORVANE_MONITOR_CAPTURE_RECORDER_H
#define KORVANE_MONITOR_CAPTURE_RECORDER_H

#include <windows.h>

#include <mutex>
#include <string>

#include "monitor/text_encoding.h"
#include "report/capture_parser.h"

namespace korvane::monitor {

// Thread-safe: the debug loop records while a console handler may read.
class CaptureRecorder {
public:
    // Times count from the recorder's construction: make it just before
    // the program starts. `source` names the run (its command line).
    explicit CaptureRecorder(std::string source);

    // The capture holds the text as UTF-8. When memory runs out the
    // recording stops there (the messages still stream); Collected then
    // holds what came before.
    void Record(DWORD processId, const std::string& text, TextEncoding encoding);
    report::Capture Collected() const;
    bool Stopped() const;

    // A test's stand-in for memory running out: every recorder of the
    // process keeps `messages` messages, then fails at the next as a
    // refused allocation would.
    static void RefuseAfterForTests(size_t messages);

private:
    mutable std::mutex mutex_;
    ULONGLONG startTick_ = 0;
    bool stopped_ = false;
    size_t recorded_ = 0;
    report::CaptureParser parser_;
};

}  // namespace korvane::monitor

#endif
