// korvane-monitor: shows a program's debugger output on a console.
// See usage.cpp for what it does and how it ends.
#include <windows.h>

#include <string>
#include <vector>

#include "monitor/command_line.h"
#include "monitor/debug_loop.h"
#include "monitor/message_sink.h"
#include "monitor/options.h"
#include "monitor/usage.h"

using namespace korvane::monitor;

namespace {
void WriteText(DWORD standardHandle, const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(standardHandle), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

std::string Narrow(const std::wstring& text) {
    int length = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &narrow[0],
                        length, nullptr, nullptr);
    return narrow;
}

// The system's text for an error code, on one line.
std::string SystemMessage(DWORD error) {
    char* text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message(text ? text : "", length);
    LocalFree(text);
    for (char& c : message)
        if (c == '\r' || c == '\n') c = ' ';
    while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
    return message + " (error " + std::to_string(error) + ")";
}

int Fail(int code, const std::string& message) {
    WriteText(STD_ERROR_HANDLE, "korvane-monitor: " + message + "\n");
    return code;
}

// Ctrl+C and Ctrl+Break reach the debuggee as well; it decides whether the
// run ends, and the monitor reports how it ended.
BOOL WINAPI LeaveBreaksToDebuggee(DWORD type) {
    return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
}

int Monitor(const MonitorOptions& options) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!options.outFile.empty()) {
        file = CreateFileW(options.outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return Fail(kExitCannotOpenOut, "cannot create " + Narrow(options.outFile) + ": " +
                                                SystemMessage(GetLastError()));
    }
    MessageSink sink(GetStdHandle(STD_OUTPUT_HANDLE), file, options.pidPrefix);
    DebugRunResult run = RunUnderDebugger(BuildCommandLine(options.command),
                                          options.followChildren, sink,
                                          GetStdHandle(STD_ERROR_HANDLE));
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    switch (run.outcome) {
    case DebugRunResult::Outcome::CouldNotStart:
        return Fail(kExitCannotStart, "cannot start " + Narrow(options.command.front()) + ": " +
                                          SystemMessage(run.error));
    case DebugRunResult::Outcome::LoopFailed:
        return Fail(kExitDebugFailure, "waiting for debug events failed: " +
                                           SystemMessage(run.error));
    case DebugRunResult::Outcome::Exited:
        break;
    }
    return static_cast<int>(run.exitCode);
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (arguments.empty()) return Fail(kExitUsage, kUsageLine + std::string(" (--help for more)"));
    ParsedOptions parsed = ParseOptions(arguments);
    if (!parsed.ok) return Fail(kExitUsage, parsed.error + "; " + kUsageLine);
    if (parsed.options.showHelp) {
        WriteText(STD_OUTPUT_HANDLE, kUsageText);
        return 0;
    }
    SetConsoleCtrlHandler(LeaveBreaksToDebuggee, TRUE);
    return Monitor(parsed.options);
}
