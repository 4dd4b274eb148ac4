// report_gate.h - decides who writes a run's report files: the run's end,
// or a console handler after which the system ends the monitor.
#ifndef KORVANE_MONITOR_REPORT_GATE_H
#define KORVANE_MONITOR_REPORT_GATE_H

#include <functional>
#include <mutex>

namespace korvane::monitor {

// The reports are written once, by whichever comes first, and whoever comes
// second waits for that write to end: the run's end must not destroy what a
// handler is still writing from, and a handler must not return (letting the
// system tear the process down) while the run's end is still writing.
class ReportGate {
public:
    // From now on the reports can be written by `write`, whose objects must
    // live until Close has returned.
    void Open(std::function<void()> write);

    // A console handler's part: writes the reports unless they have been
    // written, else waits for a write in progress. True when it wrote.
    bool WriteNow();

    // The run's end: writes the reports unless a handler has (then the
    // process is being ended), and shuts the gate: once it returns nothing
    // calls `write` again, and the objects behind it may go. True when it
    // wrote.
    bool Close();

private:
    bool WriteLocked();

    std::mutex mutex_;
    std::function<void()> write_;
    bool written_ = false;
};

}  // namespace korvane::monitor

#endif
