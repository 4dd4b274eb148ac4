/*
 * Runs the stored callback at most once per `Open`, holding the mutex throughout, so the callback
 * must not call the gate itself.
 */
#include "monitor/report_gate.h"

#include <utility>

namespace korvane::monitor {

void ReportGate::Open(std::function<void()> write) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_ = std::move(write);
    written_ = false;
}

bool ReportGate::WriteLocked() {
    if (!write_ || written_) return false;
    // Set before the call, so a callback that throws is not run again.
    written_ = true;
    write_();
    return true;
}

bool ReportGate::WriteNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteLocked();
}

bool ReportGate::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool wrote = WriteLocked();
    write_ = nullptr;
    return wrote;
}

}  // namespace korvane::monitor
