// monitor_run.h - runs korvane-monitor.exe with its standard output and
// error on pipes, read as they arrive.
#ifndef KORVANE_TEST_MONITOR_RUN_H
#define KORVANE_TEST_MONITOR_RUN_H

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::test {

// Full path of a program beside the running test.
std::string BesideTest(const std::string& program);
// `path` in quotes, for a command line.
std::string Quoted(const std::string& path);
// The whole file, or nothing when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// A file name in the temporary folder, of this test process's own.
std::string TempPath(const std::string& name);

struct MonitorResult {
    bool started = false;
    bool finished = false;  // false: it was still running at the deadline and got killed
    DWORD exitCode = 0;
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

class MonitorRun {
public:
    // Starts `program` (beside the test) with `arguments` after its name;
    // standard input is the null device.
    explicit MonitorRun(const std::string& arguments,
                        const std::string& program = "korvane-monitor.exe");
    ~MonitorRun();
    MonitorRun(const MonitorRun&) = delete;
    MonitorRun& operator=(const MonitorRun&) = delete;

    // True once standard output holds `text`, false if it does not within
    // `milliseconds` or the output ended without it.
    bool WaitForOutput(const std::string& text, DWORD milliseconds);
    // Standard output as far as it has arrived.
    std::string OutputSoFar();
    // Waits for the monitor to end (killing it after `milliseconds`) and
    // for both pipes to close.
    MonitorResult Finish(DWORD milliseconds = 60000);

private:
    struct Stream {
        HANDLE read = nullptr;
        std::string bytes;
        bool closed = false;
        std::thread reader;
    };
    void Read(Stream& stream);

    Stream out_;
    Stream err_;
    PROCESS_INFORMATION process_ = {};
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Fails the test for each line of `output` (debugger output as the monitor
// wrote it, with or without "[PID] " prefixes) that starts with "korvane: ":
// on the checked DLL that is a misuse report. The leak report's two lines
// of a clean run, "korvane: no leaks" and "korvane: N blocks, B bytes held
// by the run-time library, not listed", are no misuse.
void ExpectNoMisuseReport(const std::string& output);

// Starts the monitor and waits for it.
MonitorResult RunMonitor(const std::string& arguments,
                         const std::string& program = "korvane-monitor.exe");

}  // namespace korvane::test

#endif
