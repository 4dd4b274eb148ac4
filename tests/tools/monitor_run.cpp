#include "monitor_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

namespace korvane::test {

std::string BesideTest(const std::string& program) {
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, length);
    return path.substr(0, path.find_last_of("\\/") + 1) + program;
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string TempPath(const std::string& name) {
    char directory[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    return std::string(directory) + "korvane-monitor-" + std::to_string(GetCurrentProcessId()) +
           "-" + name;
}

namespace {
// A pipe whose write end the child inherits; the read end stays here only.
bool MakePipe(HANDLE& read, HANDLE& write) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    // CreatePipe made both ends inheritable. If the child held a copy of the read end too, its
    // writes would not fail once this side had closed its own.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    return true;
}
}  // namespace

MonitorRun::MonitorRun(const std::string& arguments, const std::string& program) {
    HANDLE outWrite = nullptr;
    HANDLE errWrite = nullptr;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    if (MakePipe(out_.read, outWrite) && MakePipe(err_.read, errWrite)) {
        std::string path = BesideTest(program);
        std::string line = Quoted(path) + (arguments.empty() ? "" : " " + arguments);
        // CreateProcess takes the command line through a non-const pointer, so it gets a copy with
        // its own closing zero.
        std::vector<char> mutableLine(line.begin(), line.end());
        mutableLine.push_back('\0');
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = outWrite;
        startup.hStdError = errWrite;
        started_ = CreateProcessA(path.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, nullptr, &startup, &process_) != FALSE;
    }
    // Only the monitor (and what it starts) may hold the write ends, so
    // that the pipes end when it does.
    for (HANDLE handle : {input, outWrite, errWrite})
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    // Without a process there is nothing to read: the streams count as closed, so that
    // WaitForOutput returns at once.
    for (Stream* stream : {&out_, &err_}) {
        if (started_)
            stream->reader = std::thread([this, stream] { Read(*stream); });
        else
            stream->closed = true;
    }
}

MonitorRun::~MonitorRun() {
    // A run left without Finish is ended here with no waiting time, since destroying a joinable
    // std::thread would terminate the test process. The read ends close afterwards, when no reader
    // uses them.
    if (started_ && (out_.reader.joinable() || err_.reader.joinable())) Finish(0);
    for (Stream* stream : {&out_, &err_})
        if (stream->read) CloseHandle(stream->read);
}

void MonitorRun::Read(Stream& stream) {
    char buffer[65536];
    DWORD got = 0;
    // The lock is taken after the blocking read, so that a quiet pipe does not hold up the other
    // reader or a waiting test. The read fails once the last write end is closed.
    while (ReadFile(stream.read, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        stream.bytes.append(buffer, got);
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stream.closed = true;
    changed_.notify_all();
}

bool MonitorRun::WaitForOutput(const std::string& text, DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                      [&] { return out_.bytes.find(text) != std::string::npos || out_.closed; });
    return out_.bytes.find(text) != std::string::npos;
}

std::string MonitorRun::OutputSoFar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_.bytes;
}

MonitorResult MonitorRun::Finish(DWORD milliseconds) {
    MonitorResult result;
    result.started = started_;
    if (!started_) return result;
    result.finished = WaitForSingleObject(process_.hProcess, milliseconds) == WAIT_OBJECT_0;
    // Killing the monitor ends its debuggees too, which closes the pipes.
    if (!result.finished) TerminateProcess(process_.hProcess, 0xDEAD);
    // TerminateProcess returns before the process is gone; the exit code is final after this wait.
    WaitForSingleObject(process_.hProcess, INFINITE);
    GetExitCodeProcess(process_.hProcess, &result.exitCode);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
    out_.reader.join();
    err_.reader.join();
    // The joined readers were the writers of these buffers, so no lock is taken.
    result.out = out_.bytes;
    result.err = err_.bytes;
    // A later Finish then returns a result with started false instead of using the closed handles.
    started_ = false;
    return result;
}

namespace {
// The line without its "[PID] " prefix, when it has one.
std::string WithoutPid(const std::string& line) {
    static const std::regex prefix("^\\[[0-9]+\\] ");
    return std::regex_replace(line, prefix, "", std::regex_constants::format_first_only);
}

bool IsLeakReportLine(const std::string& line) {
    // regex_match must cover the entire line, so extra words after a clean phrase still count as
    // misuse. A carriage return before the line feed is allowed.
    static const std::regex leaks(
        "korvane: (no leaks|[0-9]+ blocks, [0-9]+ bytes held by the run-time library, not listed)"
        "\r?");
    return std::regex_match(line, leaks);
}
}  // namespace

void ExpectNoMisuseReport(const std::string& output) {
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = WithoutPid(output.substr(start, end - start));
        if (line.compare(0, 9, "korvane: ") == 0 && !IsLeakReportLine(line))
            ADD_FAILURE() << "a misuse report in the debuggee's output: " << line << "\n"
                          << output.substr(start, 2000);
        start = end + 1;
    }
}

MonitorResult RunMonitor(const std::string& arguments, const std::string& program) {
    return MonitorRun(arguments, program).Finish();
}

}  // namespace korvane::test
