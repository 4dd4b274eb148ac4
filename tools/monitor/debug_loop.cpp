#include "monitor/debug_loop.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "monitor/crash_report.h"
#include "monitor/debug_string.h"
#include "monitor/process_modules.h"
#include "monitor/start_failure.h"

namespace korvane::monitor {

namespace {
constexpr DWORD kWx86Breakpoint = 0x4000001F;  // STATUS_WX86_BREAKPOINT

constexpr char kBreakAnnouncement[] = "korvane: allocation number ";
// KORVANE_BREAK_ON_MISUSE: the checked DLL's line before its breakpoint.
constexpr char kMisuseStopAnnouncement[] =
    "korvane: stopping at the first misuse (KORVANE_BREAK_ON_MISUSE)";

struct Debuggee {
    HANDLE process = nullptr;  // owned by the system: closed after the exit event
    bool sawBreakpoint = false;
    bool sawWx86Breakpoint = false;
    // Threads whose last message announced the checked DLL's breakpoint
    // (KORVANE_BREAK_ON_ALLOC), with that message's first line.
    std::map<DWORD, std::string> announcedBreaks;
    std::map<DWORD, HANDLE> threads;  // owned by the system, like the process's handle
    ModuleList modules;
    std::unique_ptr<symbols::ProcessFrames> frames;  // made at the process's start
    uint32_t programBase = 0;
    // Threads whose last message announced the first misuse's breakpoint.
    std::set<DWORD> announcedMisuseStops;
};

bool StartsWith(const std::string& text, const char* start) {
    return text.compare(0, std::strlen(start), start) == 0;
}

// "allocation number N (S bytes)" from the announcement.
std::string Announced(const std::string& message) {
    // From "korvane: allocation number 7 (16 bytes)\r\n" this keeps "allocation number 7 (16
    // bytes)". Without a line break the whole rest is kept.
    std::string line = message.substr(std::strlen("korvane: "));
    return line.substr(0, line.find_first_of("\r\n"));
}

using WaitFunction = BOOL(WINAPI*)(DEBUG_EVENT*, DWORD);

// WaitForDebugEventEx reports OutputDebugStringW as wide text where the
// system has it (Windows 10 on); elsewhere the narrow form is all there is.
WaitFunction ChooseWait() {
    // Looked up at run time, because a direct import would keep the monitor from starting where
    // the function doesn't exist.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC ex = kernel ? GetProcAddress(kernel, "WaitForDebugEventEx") : nullptr;
    return ex ? reinterpret_cast<WaitFunction>(reinterpret_cast<void*>(ex)) : &WaitForDebugEvent;
}

// The file handles in process and DLL events belong to the debugger, and each would stay open if
// not closed here. The system may also pass none.
void CloseFileHandle(HANDLE file) {
    if (file != nullptr && file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

class DebugLoop {
public:
    DebugLoop(DWORD mainProcessId, MessageSink& sink, HANDLE crashOutput)
        : mainProcessId_(mainProcessId), sink_(sink), crashOutput_(crashOutput) {}

    DebugRunResult Run() {
        WaitFunction wait = ChooseWait();
        DebugRunResult result;
        for (;;) {
            DEBUG_EVENT event = {};
            if (!wait(&event, INFINITE)) {
                result.outcome = DebugRunResult::Outcome::LoopFailed;
                result.error = GetLastError();
                return result;
            }
            DWORD status = Handle(event);
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
            if (detachFrom_ != 0) {
                DebugActiveProcessStop(detachFrom_);
                detachFrom_ = 0;
            }
            if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT && debuggees_.empty()) break;
        }
        result.exitCode = mainExitCode_;
        return result;
    }

private:
    DWORD Handle(const DEBUG_EVENT& event) {
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            NoteNewProcess(event);
            return DBG_CONTINUE;
        case LOAD_DLL_DEBUG_EVENT:
            NoteModule(event);
            return DBG_CONTINUE;
        case UNLOAD_DLL_DEBUG_EVENT:
            if (Debuggee* debuggee = Find(event.dwProcessId)) {
                uint32_t base = Address(event.u.UnloadDll.lpBaseOfDll);
                debuggee->modules.Remove(base);
                if (debuggee->frames) debuggee->frames->RemoveModule(base);
            }
            return DBG_CONTINUE;
        case CREATE_THREAD_DEBUG_EVENT:
            if (Debuggee* debuggee = Find(event.dwProcessId))
                debuggee->threads[event.dwThreadId] = event.u.CreateThread.hThread;
            return DBG_CONTINUE;
        case EXIT_THREAD_DEBUG_EVENT:
            if (Debuggee* debuggee = Find(event.dwProcessId))
                debuggee->threads.erase(event.dwThreadId);
            return DBG_CONTINUE;
        case OUTPUT_DEBUG_STRING_EVENT:
            ShowMessage(event);
            return DBG_CONTINUE;
        case EXCEPTION_DEBUG_EVENT:
            return HandleException(event);
        case EXIT_PROCESS_DEBUG_EVENT:
            if (event.dwProcessId == mainProcessId_) mainExitCode_ = event.u.ExitProcess.dwExitCode;
            NoteExit(event);
            debuggees_.erase(event.dwProcessId);
            return DBG_CONTINUE;
        default:
            return DBG_CONTINUE;
        }
    }

    // A 64-bit child of the program, where the system lets a 32-bit
    // debugger see one at all, cannot be followed: it is named, let go, and
    // runs on without the monitor.
    void NoteNewProcess(const DEBUG_EVENT& event) {
        const CREATE_PROCESS_DEBUG_INFO& info = event.u.CreateProcessInfo;
        WORD machine = info.hFile ? ImageMachine(info.hFile) : 0;
        if (machine != 0 && machine != IMAGE_FILE_MACHINE_I386 &&
            event.dwProcessId != mainProcessId_) {
            CloseFileHandle(info.hFile);
            WriteLine(UnfollowedChildLine(event.dwProcessId, machine));
            detachFrom_ = event.dwProcessId;
            return;
        }
        Debuggee& debuggee = debuggees_[event.dwProcessId];
        debuggee.process = info.hProcess;
        debuggee.threads[event.dwThreadId] = info.hThread;
        debuggee.frames = std::make_unique<symbols::ProcessFrames>(info.hProcess);
        debuggee.programBase = Address(info.lpBaseOfImage);
        AddModule(debuggee, Address(info.lpBaseOfImage), info.hFile);
        CloseFileHandle(info.hFile);
    }

    // Known to both: the report's module names and exports, and the
    // resolver, which reads the module's file when a frame falls in it.
    static void AddModule(Debuggee& debuggee, uint32_t base, HANDLE file) {
        debuggee.modules.Add(base, file);
        auto added = debuggee.modules.Modules().find(base);
        if (added == debuggee.modules.Modules().end() || added->second.path.empty()) return;
        const std::wstring& path = added->second.path;
        int length =
            WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<size_t>(length > 0 ? length : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, &utf8[0], length, nullptr, nullptr);
        if (debuggee.frames) debuggee.frames->AddModule(base, utf8.c_str());
    }

    void NoteModule(const DEBUG_EVENT& event) {
        const LOAD_DLL_DEBUG_INFO& info = event.u.LoadDll;
        if (Debuggee* debuggee = Find(event.dwProcessId))
            AddModule(*debuggee, Address(info.lpBaseOfDll), info.hFile);
        CloseFileHandle(info.hFile);
    }

    // A process that ends with the loader's code for a missing import gets
    // the cause, found from its modules' files.
    void NoteExit(const DEBUG_EVENT& event) {
        Debuggee* debuggee = Find(event.dwProcessId);
        if (debuggee == nullptr) return;
        std::string line = StartFailureLine(event.dwProcessId, event.u.ExitProcess.dwExitCode,
                                            debuggee->modules, debuggee->programBase);
        if (!line.empty()) sink_.WriteReport(event.dwProcessId, line, crashOutput_);
    }

    Debuggee* Find(DWORD processId) {
        auto found = debuggees_.find(processId);
        return found == debuggees_.end() ? nullptr : &found->second;
    }

    static uint32_t Address(const void* pointer) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
    }

    void ShowMessage(const DEBUG_EVENT& event) {
        auto debuggee = debuggees_.find(event.dwProcessId);
        // Without a known process there is no handle to read the text with.
        if (debuggee == debuggees_.end()) return;
        const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
        std::string text = ReadDebugString(debuggee->second.process, info);
        NoteAnnouncement(debuggee->second, event.dwThreadId, text);
        sink_.Write(event.dwProcessId, text,
                    info.fUnicode ? TextEncoding::Utf8 : TextEncoding::Ansi);
    }

    // The announcement stands through its stack lines (and any other line
    // of the DLL's), until the thread sends something else.
    static void NoteAnnouncement(Debuggee& debuggee, DWORD thread, const std::string& text) {
        if (StartsWith(text, kBreakAnnouncement))
            debuggee.announcedBreaks[thread] = Announced(text);
        else if (!StartsWith(text, "    ") && !StartsWith(text, "korvane: "))
            debuggee.announcedBreaks.erase(thread);
        if (StartsWith(text, kMisuseStopAnnouncement))
            debuggee.announcedMisuseStops.insert(thread);
        else
            debuggee.announcedMisuseStops.erase(thread);
    }

    DWORD HandleException(const DEBUG_EVENT& event) {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        auto known = debuggees_.find(event.dwProcessId);
        Debuggee unknown;
        Debuggee& debuggee = known != debuggees_.end() ? known->second : unknown;
        if (event.u.Exception.dwFirstChance) {
            bool* seen = record.ExceptionCode == EXCEPTION_BREAKPOINT ? &debuggee.sawBreakpoint
                         : record.ExceptionCode == kWx86Breakpoint    ? &debuggee.sawWx86Breakpoint
                                                                      : nullptr;
            if (seen && !*seen) {
                *seen = true;
                return DBG_CONTINUE;
            }
            if (record.ExceptionCode == EXCEPTION_BREAKPOINT &&
                debuggee.announcedMisuseStops.count(event.dwThreadId) != 0 &&
                debuggee.process != nullptr) {
                // The first misuse's breakpoint: the program is ended there,
                // with the breakpoint's code, as a crash would end it.
                WriteLine(MisuseStopLine(event.dwProcessId));
                debuggee.announcedMisuseStops.erase(event.dwThreadId);
                TerminateProcess(debuggee.process, EXCEPTION_BREAKPOINT);
                return DBG_CONTINUE;
            }
            auto announced = debuggee.announcedBreaks.find(event.dwThreadId);
            if (record.ExceptionCode == EXCEPTION_BREAKPOINT &&
                announced != debuggee.announcedBreaks.end()) {
                // The checked DLL's breakpoint for its debugger: shown, and
                // the program goes on. Other breakpoints are the program's.
                WriteLine(BreakpointLine(event.dwProcessId, announced->second));
                debuggee.announcedBreaks.erase(announced);
                return DBG_CONTINUE;
            }
            return DBG_EXCEPTION_NOT_HANDLED;
        }
        CrashedThread crashed;
        crashed.process = debuggee.process;
        crashed.processId = event.dwProcessId;
        auto thread = debuggee.threads.find(event.dwThreadId);
        crashed.thread = thread != debuggee.threads.end() ? thread->second : nullptr;
        crashed.threadId = event.dwThreadId;
        sink_.WriteReport(event.dwProcessId,
                          CrashReport(crashed, record, debuggee.modules, debuggee.frames.get()),
                          crashOutput_);
        return DBG_EXCEPTION_NOT_HANDLED;
    }

    void WriteLine(const std::string& line) {
        // WriteFile needs somewhere to put the count when it is given no OVERLAPPED structure,
        // although the count isn't used here.
        DWORD written = 0;
        WriteFile(crashOutput_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }

    DWORD mainProcessId_;
    MessageSink& sink_;
    HANDLE crashOutput_;
    std::map<DWORD, Debuggee> debuggees_;
    DWORD mainExitCode_ = 0;
    DWORD detachFrom_ = 0;  // a process to let go of once its event is continued
};
}  // namespace

bool ReadImageFileHeader(HANDLE file, IMAGE_FILE_HEADER& header) {
    IMAGE_DOS_HEADER dos = {};
    DWORD got = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !ReadFile(file, &dos, sizeof dos, &got, nullptr) || got != sizeof dos ||
        dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0)
        return false;
    struct {
        DWORD signature;
        IMAGE_FILE_HEADER header;
    } nt = {};
    if (SetFilePointer(file, dos.e_lfanew, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !ReadFile(file, &nt, sizeof nt, &got, nullptr) || got != sizeof nt ||
        nt.signature != IMAGE_NT_SIGNATURE)
        return false;
    header = nt.header;
    return true;
}

WORD ImageMachine(HANDLE file) {
    IMAGE_FILE_HEADER header = {};
    return ReadImageFileHeader(file, header) ? header.Machine : 0;
}

std::string UnfollowedChildLine(DWORD processId, WORD machine) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "korvane-monitor: process %lu is a 64-bit program (machine 0x%04X), which a "
                  "32-bit debugger cannot follow; it runs on unwatched\n",
                  static_cast<unsigned long>(processId), static_cast<unsigned>(machine));
    return line;
}

std::string BreakpointLine(DWORD processId, const std::string& announced) {
    return "korvane-monitor: process " + std::to_string(processId) + " broke at " + announced +
           " (KORVANE_BREAK_ON_ALLOC); continued\n";
}

std::string MisuseStopLine(DWORD processId) {
    return "korvane-monitor: process " + std::to_string(processId) +
           " stopped at the first misuse (KORVANE_BREAK_ON_MISUSE)\n";
}

DebugRunResult RunUnderDebugger(const std::wstring& commandLine, const Environment& environment,
                                bool followChildren, MessageSink& sink, HANDLE crashOutput) {
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::vector<wchar_t> block = EnvironmentBlock(environment);
    DWORD flags =
        (followChildren ? DEBUG_PROCESS : DEBUG_ONLY_THIS_PROCESS) | CREATE_UNICODE_ENVIRONMENT;
    // Inheriting handles gives the program the monitor's standard handles,
    // pipes included; the --out file is not inheritable.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                        &startup, &process)) {
        DebugRunResult result;
        result.outcome = DebugRunResult::Outcome::CouldNotStart;
        result.error = GetLastError();
        return result;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return DebugLoop(process.dwProcessId, sink, crashOutput).Run();
}

}  // namespace korvane::monitor
