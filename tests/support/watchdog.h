// watchdog.h - ends the process when a bounded run has not finished in
// time, so that a deadlock fails one test quickly instead of hanging ctest.
// The bound is generous (many times the run's usual length): it detects a
// hang, it is not a speed goal.
#ifndef KORVANE_TEST_WATCHDOG_H
#define KORVANE_TEST_WATCHDOG_H

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace korvane::test {

class Watchdog {
public:
    Watchdog(std::chrono::seconds bound, const char* what)
        : thread_([this, bound, what] {
              std::unique_lock<std::mutex> hold(mutex_);
              if (!stopped_.wait_for(hold, bound, [this] { return done_; })) {
                  std::fprintf(stderr, "%s: not finished after %lld s, taken for a deadlock\n",
                               what, static_cast<long long>(bound.count()));
                  std::fflush(stderr);
                  TerminateProcess(GetCurrentProcess(), 3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace korvane::test

#endif  // KORVANE_TEST_WATCHDOG_H
