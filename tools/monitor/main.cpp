// korvane-monitor: shows a program's debugger output on a console, and
// turns Korvane's reports in it into a page, JSON or a diff.
// See usage.cpp for what it does and how it ends.
#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "monitor/capture_file.h"
#include "monitor/capture_recorder.h"
#include "monitor/command_line.h"
#include "monitor/console_events.h"
#include "monitor/debug_loop.h"
#include "monitor/environment.h"
#include "monitor/leak_gate.h"
#include "monitor/misuse_gate.h"
#include "monitor/message_sink.h"
#include "monitor/options.h"
#include "monitor/output_files.h"
#include "monitor/report_files.h"
#include "monitor/report_gate.h"
#include "monitor/usage.h"
#include "report/capture_diff.h"

using namespace korvane::monitor;
namespace report = korvane::report;

namespace {
void WriteText(DWORD standardHandle, const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(standardHandle), text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

std::string Narrow(const std::wstring& text, UINT codePage = CP_ACP) {
    int length = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), &narrow[0], length,
                        nullptr, nullptr);
    return narrow;
}

// The system's text for an error code, on one line.
std::string SystemMessage(DWORD error) {
    // Stays null, with a length of 0, when the system has no text for the code; the result is then
    // just the error number in parentheses.
    char* text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message(text ? text : "", length);
    LocalFree(text);
    // Line ends become spaces first so that the trimming below removes them along with the final
    // period: "Access is denied.\r\n" for error 5 ends up as "Access is denied (error 5)".
    for (char& c : message)
        if (c == '\r' || c == '\n') c = ' ';
    while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
    return message + " (error " + std::to_string(error) + ")";
}

void Warn(const std::string& message) {
    WriteText(STD_ERROR_HANDLE, "korvane-monitor: " + message + "\n");
}

// Hands the code back so that a caller can report and return in one statement.
int Fail(int code, const std::string& message) {
    Warn(message);
    return code;
}

// The run's report files, written by the run's end or by a console handler
// (on a thread of its own), whichever comes first. Never destroyed: a
// handler may still call it while the process exits.
ReportGate& RunReports() {
    static ReportGate* gate = new ReportGate;
    return *gate;
}

// Memory is the one limit on what the reports hold: a run whose messages
// outgrow it still streams to the end, and the files get what came first.
// A file that cannot be written is a failure of the monitor.
bool WriteRunReports(const CaptureRecorder& recorder, ReportFiles& reports) {
    ReportWrite written;
    try {
        written = reports.Write(recorder.Collected());
    } catch (const std::bad_alloc&) {
        written.outcome = ReportWrite::Outcome::OutOfMemory;
    }
    switch (written.outcome) {
    case ReportWrite::Outcome::WriteFailed:
        Warn("cannot write " + Narrow(written.failedFile) + ": " + SystemMessage(written.error));
        return false;
    case ReportWrite::Outcome::OutOfMemory:
        Warn("out of memory for the --html and --json files; they are left as they were");
        return true;
    case ReportWrite::Outcome::Written:
        break;
    }
    if (recorder.Stopped())
        Warn(
            "out of memory for the run's messages; the --html and --json files hold the "
            "first part of the run");
    return true;
}

bool CreateReportFiles(ReportFiles& reports, int& failure) {
    std::wstring failedFile;
    DWORD error = 0;
    if (reports.Create(failedFile, error)) return true;
    failure =
        Fail(kExitFileFailure, "cannot create " + Narrow(failedFile) + ": " + SystemMessage(error));
    return false;
}

bool ReadCapture(const std::wstring& path, CaptureText text, report::Capture& capture,
                 int& failure) {
    DWORD error = 0;
    if (ReadCaptureFile(path, Narrow(path, CP_UTF8), text, capture, error)) return true;
    failure = Fail(kExitCannotRead, "cannot read " + Narrow(path) + ": " + SystemMessage(error));
    return false;
}

// With --fail-on-leaks, the exit code after the leak gate, which says on
// stderr what it found when that is not a pass.
int GateLeaks(const MonitorOptions& options, const report::Capture& capture, int ownCode) {
    if (!options.failOnLeaks) return ownCode;
    LeakVerdict verdict = JudgeLeaks(capture, *options.failOnLeaks, ownCode);
    if (!verdict.message.empty()) Warn(verdict.message);
    return verdict.exitCode;
}

// Then, with --fail-on-misuse, the misuse gate, which says so on stderr
// when it fails.
int GateMisuse(const MonitorOptions& options, const report::Capture& capture, int ownCode) {
    if (!options.failOnMisuse) return ownCode;
    MisuseVerdict verdict = JudgeMisuse(capture, ownCode);
    if (!verdict.message.empty()) Warn(verdict.message);
    return verdict.exitCode;
}

int Gate(const MonitorOptions& options, const report::Capture& capture, int ownCode) {
    return GateMisuse(options, capture, GateLeaks(options, capture, ownCode));
}

// Every output must be a file of its own: writing one must never cut an
// input, the program, or another output. Checked before anything is opened.
bool CheckOutputs(const MonitorOptions& options, int& failure) {
    std::vector<NamedFile> inputs, outputs;
    if (!options.fromFile.empty()) inputs.push_back({L"--from", options.fromFile});
    for (const std::wstring& file : options.diffFiles) inputs.push_back({L"--diff", file});
    if (!options.command.empty()) {
        std::wstring program = FindProgramFile(options.command.front());
        if (!program.empty()) inputs.push_back({L"the program", program});
    }
    for (auto [option, file] :
         {std::pair{L"--out", &options.outFile}, std::pair{L"--html", &options.htmlFile},
          std::pair{L"--json", &options.jsonFile}})
        if (!file->empty()) outputs.push_back({option, *file});
    std::wstring clash = FindClashingOutput(inputs, outputs);
    if (clash.empty()) return true;
    failure = Fail(kExitUsage, Narrow(clash) + "; nothing was written");
    return false;
}

// The program's environment: the monitor's own, and without --debug-heap
// the switch that keeps the system's debug heap off for a debugged program.
Environment DebuggeeEnvironment(const MonitorOptions& options) {
    Environment environment = CurrentEnvironment();
    // AddVariable leaves an existing variable alone, so a _NO_DEBUG_HEAP that the user set keeps
    // its value here.
    if (!options.debugHeap) AddVariable(environment, L"_NO_DEBUG_HEAP", L"1");
    return environment;
}

int Monitor(const MonitorOptions& options) {
    int failure = 0;
    if (!CheckOutputs(options, failure)) return failure;
    ReplacedFile out;
    if (!options.outFile.empty()) {
        DWORD error = out.Open(options.outFile);
        if (error != 0)
            return Fail(kExitFileFailure,
                        "cannot create " + Narrow(options.outFile) + ": " + SystemMessage(error));
    }
    ReportFiles reports(options.htmlFile, options.jsonFile);
    if (!CreateReportFiles(reports, failure)) return failure;
    std::wstring commandLine = BuildCommandLine(options.command);
    CaptureRecorder recorder(Narrow(commandLine, CP_UTF8));
    bool record = reports.Wanted() || options.failOnLeaks.has_value() || options.failOnMisuse;
    MessageSink sink(GetStdHandle(STD_OUTPUT_HANDLE), out.Handle(), options.pidPrefix,
                     record ? &recorder : nullptr);
    bool reportsWritten = true;
    DWORD outError = 0;
    // The --out capture is put in its place here too, so that a console
    // closed under the run leaves it there and not in its temporary file.
    if (reports.Wanted() || out.IsOpen())
        RunReports().Open([&] {
            if (sink.FileError() == 0) outError = out.PutInPlace();
            if (reports.Wanted()) reportsWritten = WriteRunReports(recorder, reports);
        });
    DebugRunResult run =
        RunUnderDebugger(commandLine, DebuggeeEnvironment(options), options.followChildren, sink,
                         GetStdHandle(STD_ERROR_HANDLE));
    // A program that never ran leaves every file as it was.
    if (run.outcome == DebugRunResult::Outcome::CouldNotStart) {
        out.Abandon();
        reports.Abandon();
    }
    // After this no handler uses the recorder or the report files.
    RunReports().Close();
    if (outError == 0) outError = sink.FileError();
    if (outError == 0) outError = out.Commit();
    out.Abandon();
    switch (run.outcome) {
    case DebugRunResult::Outcome::CouldNotStart:
        return Fail(kExitCannotStart, "cannot start " + Narrow(options.command.front()) + ": " +
                                          SystemMessage(run.error));
    case DebugRunResult::Outcome::LoopFailed:
        return Fail(kExitDebugFailure,
                    "waiting for debug events failed: " + SystemMessage(run.error));
    case DebugRunResult::Outcome::Exited:
        break;
    }
    if (outError != 0)
        return Fail(kExitFileFailure,
                    "cannot write " + Narrow(options.outFile) + ": " + SystemMessage(outError));
    if (!reportsWritten) return kExitFileFailure;
    return Gate(options, recorder.Collected(), static_cast<int>(run.exitCode));
}

int Render(const MonitorOptions& options) {
    report::Capture capture;
    int failure = 0;
    if (!CheckOutputs(options, failure)) return failure;
    if (!ReadCapture(options.fromFile, CaptureText::Utf8, capture, failure)) return failure;
    ReportFiles reports(options.htmlFile, options.jsonFile);
    if (!CreateReportFiles(reports, failure)) return failure;
    ReportWrite written = reports.Wanted() ? reports.Write(capture) : ReportWrite{};
    switch (written.outcome) {
    case ReportWrite::Outcome::WriteFailed:
        return Fail(kExitFileFailure, "cannot write " + Narrow(written.failedFile) + ": " +
                                          SystemMessage(written.error));
    case ReportWrite::Outcome::OutOfMemory:
        return Fail(kExitFileFailure,
                    "out of memory for the --html and --json files; they are left as they were");
    case ReportWrite::Outcome::Written:
        break;
    }
    return Gate(options, capture, 0);
}

int Diff(const MonitorOptions& options) {
    const std::wstring& beforeFile = options.diffFiles.front();
    const std::wstring& afterFile = options.diffFiles.back();
    report::Capture before, after;
    int failure = 0;
    if (!ReadCapture(beforeFile, CaptureText::Bytes, before, failure)) return failure;
    bool twoFiles = options.diffFiles.size() == 2;
    if (twoFiles && !ReadCapture(afterFile, CaptureText::Bytes, after, failure)) return failure;
    const report::Capture& afterCapture = twoFiles ? after : before;
    const report::Snapshot* from =
        twoFiles ? report::LastAllocationSnapshot(before) : report::FirstAllocationSnapshot(before);
    const report::Snapshot* to = report::LastAllocationSnapshot(afterCapture);
    if (from == nullptr)
        return Fail(kExitNoReport, "no allocation report in " + Narrow(beforeFile));
    if (to == nullptr) return Fail(kExitNoReport, "no allocation report in " + Narrow(afterFile));
    report::CaptureDiff diff = report::DiffSnapshots(before, *from, afterCapture, *to);
    WriteText(STD_OUTPUT_HANDLE, report::FormatDiff(diff));
    if (options.failOnGrowth && diff.total.Change() > *options.failOnGrowth) return kExitGrowth;
    return 0;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Skips the program name. With an argc of 0 both ends must be argv, or the range would start
    // past its end.
    std::vector<std::wstring> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (arguments.empty()) return Fail(kExitUsage, kUsageLine + std::string(" (--help for more)"));
    ParsedOptions parsed = ParseOptions(arguments);
    if (!parsed.ok) return Fail(kExitUsage, parsed.error + "; " + kUsageLine);
    if (parsed.options.showHelp) {
        WriteText(STD_OUTPUT_HANDLE, kUsageText);
        return 0;
    }
    try {
        switch (parsed.options.mode) {
        case MonitorMode::Diff:
            return Diff(parsed.options);
        case MonitorMode::Render:
            return Render(parsed.options);
        // Leaves the try block, so an allocation failure during a run is not reported as one of
        // reading a capture.
        case MonitorMode::Run:
            break;
        }
    } catch (const std::bad_alloc&) {
        return Fail(kExitCannotRead, "out of memory reading the capture");
    }
    // Reached only in run mode. The handler gets the same gate that Monitor opens and closes.
    InstallConsoleHandler(RunReports());
    return Monitor(parsed.options);
}
