/*
 * Runs a helper program from the test's own directory as a child process and returns its exit
 * code, either waiting without limit or up to a time bound. When the bound passes, the child's
 * threads are examined for one inside Sleep before the child is terminated. The order matters,
 * since the evidence is read from the live child's stacks.
 */
#include "support/child_process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

namespace korvane::test {

namespace {
std::string ProgramPath(const std::string& program) {
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, length);
    // The cut keeps the trailing separator, so the program name can follow directly.
    return path.substr(0, path.find_last_of("\\/") + 1) + program;
}

bool StartChild(const std::string& program, const std::string& arguments,
                PROCESS_INFORMATION& process) {
    std::string path = ProgramPath(program);
    // The quotes keep a directory with spaces in one piece as the child's first argument.
    std::string line = "\"" + path + "\" " + arguments;
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    return CreateProcessA(path.c_str(), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process) != 0;
}

// Despite its name this does not stop the process: callers wait for its end first, as the exit
// code is final only then. The code must be read before the handle is closed.
int EndAndClose(PROCESS_INFORMATION& process) {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// Sleep's body lies at the same address in every process here: the system
// DLLs load at their preferred bases. Under Wine, kernel32's Sleep is a jump
// to kernelbase's, whose call returns into it.
uintptr_t SleepBody() {
    HMODULE home = GetModuleHandleA("kernelbase.dll");
    if (home == nullptr) home = GetModuleHandleA("kernel32.dll");
    return reinterpret_cast<uintptr_t>(GetProcAddress(home, "Sleep"));
}

bool ReturnsIntoSleep(HANDLE process, DWORD stackPointer) {
    const uintptr_t sleep = SleepBody();
    DWORD words[256] = {};
    SIZE_T read = 0;
    ReadProcessMemory(process, reinterpret_cast<void*>(static_cast<uintptr_t>(stackPointer)), words,
                      sizeof words, &read);
    // Any stack word just behind Sleep's entry is taken as a return address into it. The entry
    // itself is excluded, since a call never returns there.
    for (SIZE_T i = 0; i < read / sizeof(DWORD); ++i)
        if (words[i] > sleep && words[i] < sleep + 0x80) return true;
    return false;
}

bool AnyThreadInSleep(const PROCESS_INFORMATION& child) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Thread32First(snapshot, &entry); more && !found;
         more = Thread32Next(snapshot, &entry)) {
        // The snapshot lists the threads of the whole system, whatever process it is asked for.
        if (entry.th32OwnerProcessID != child.dwProcessId) continue;
        HANDLE thread =
            OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        // A thread's context is reliable only while it is suspended. The threads are not resumed,
        // so this suits only a child about to be terminated.
        SuspendThread(thread);
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(thread, &context))
            found = ReturnsIntoSleep(child.hProcess, context.Esp);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return found;
}
}  // namespace

int RunChild(const std::string& program, const std::string& arguments) {
    PROCESS_INFORMATION process = {};
    if (!StartChild(program, arguments, process)) return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    return EndAndClose(process);
}

BoundedRun RunChildWithin(const std::string& program, const std::string& arguments,
                          unsigned milliseconds) {
    PROCESS_INFORMATION process = {};
    // A child that could not start counts as ended with code -1, so callers see a failure and not
    // a hang.
    if (!StartChild(program, arguments, process)) return BoundedRun{true, -1, false};
    if (WaitForSingleObject(process.hProcess, milliseconds) != WAIT_TIMEOUT)
        return BoundedRun{true, EndAndClose(process), false};
    const BoundedRun hung{false, 0, AnyThreadInSleep(process)};
    TerminateProcess(process.hProcess, 9);
    // TerminateProcess only starts the termination; the wait ensures the child is gone before the
    // next run.
    WaitForSingleObject(process.hProcess, INFINITE);
    EndAndClose(process);
    return hung;
}

}  // namespace korvane::test
