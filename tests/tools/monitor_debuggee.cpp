// korvane-monitor-debuggee: sends known debugger output, and ends in known
// ways, for the monitor's tests.
//   messages        a fixed set of short messages
//   long N          one message of N characters (LongText)
//   burst N         N messages in a row (BurstMessage)
//   args A...       "<A>\n" for each argument A
//   whoami          "pid=PID\n", exits 9
//   child           "parent pid=PID\n", runs itself as "whoami" and waits for
//                   it, "parent done\n", exits 7
//   orphan N        "parent pid=PID\n", runs itself as "late PID N" without
//                   waiting for it, "parent exits\n", exits 7
//   late PID N      waits up to 30 s for process PID to end, then sends
//                   "late I\n" for I from 1 to N and "child done\n", exits 9
//   crash           "crash in 0xADDRESS\n" naming the crashing function, then
//                   writes through a null pointer
//   handled         raises an exception of its own and a breakpoint, handled
//                   by its vectored handler, and reports the counts
//   wide            a message through OutputDebugStringW
//   handshake NAME  "ready\n", waits up to 30 s for event NAME, then "done\n"
//                   and exits 0, or "timed out\n" and exits 1
//   exit N          exits with code N (decimal or 0x hex)
//   env NAME...     for each NAME, every entry of its environment block whose
//                   name is NAME in any case, "NAME=value\n" each, or
//                   "NAME: none\n"
//   ansi            a label and the start of an allocation report whose file
//                   name holds an e-acute in code page 1252 (byte 0xE9)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debuggee_texts.h"

namespace {
constexpr DWORD kOwnException = 0xE0A0B0C1;
volatile LONG ownExceptionsHandled = 0;
volatile LONG breakpointsHandled = 0;

void Send(const std::string& text) { OutputDebugStringA(text.c_str()); }

std::string Pid() { return std::to_string(GetCurrentProcessId()); }

LONG CALLBACK HandleOwnExceptions(EXCEPTION_POINTERS* pointers) {
    DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (code == kOwnException) {
        InterlockedIncrement(&ownExceptionsHandled);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (code == EXCEPTION_BREAKPOINT) {
        // The context may point at the int3 or past it.
        BYTE* at = reinterpret_cast<BYTE*>(pointers->ContextRecord->Eip);
        if (*at == 0xCC) pointers->ContextRecord->Eip += 1;
        InterlockedIncrement(&breakpointsHandled);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int Handled() {
    AddVectoredExceptionHandler(1, HandleOwnExceptions);
    RaiseException(kOwnException, 0, 0, nullptr);
    __asm__ volatile("int3");
    char report[96];
    std::snprintf(report, sizeof report, "own exception handled %ld\nbreakpoint handled %ld\n",
                  ownExceptionsHandled, breakpointsHandled);
    Send(report);
    return 0;
}

__attribute__((noinline)) void WriteThroughNull(volatile int* target) { *target = 1; }

int Crash() {
    char text[64];
    std::snprintf(text, sizeof text, "crash in 0x%08lX\n",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&WriteThroughNull)));
    Send(text);
    WriteThroughNull(nullptr);
    return 0;
}

// Starts this program again with `arguments`; false when it cannot.
bool StartSelf(const std::string& arguments, PROCESS_INFORMATION& process) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string line = std::string("\"") + self + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    return CreateProcessA(self, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process) != FALSE;
}

int Orphan(const char* count) {
    Send("parent pid=" + Pid() + "\n");
    PROCESS_INFORMATION process = {};
    if (!StartSelf("late " + Pid() + " " + count, process)) return 1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    Send("parent exits\n");
    return 7;
}

// Writes only once its parent has ended, so that a monitor that stops at
// the program's end loses all of it.
int Late(const char* parentPid, const char* count) {
    HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, std::strtoul(parentPid, nullptr, 10));
    if (parent == nullptr) return 1;
    bool ended = WaitForSingleObject(parent, 30000) == WAIT_OBJECT_0;
    CloseHandle(parent);
    if (!ended) return 1;
    int messages = static_cast<int>(std::strtoul(count, nullptr, 10));
    for (int i = 1; i <= messages; ++i) Send("late " + std::to_string(i) + "\n");
    Send("child done\n");
    return 9;
}

int Child() {
    Send("parent pid=" + Pid() + "\n");
    PROCESS_INFORMATION process = {};
    if (!StartSelf("whoami", process)) return 1;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    Send("parent done\n");
    return 7;
}

int Handshake(const char* eventName) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, eventName);
    Send("ready\n");
    bool signalled = WaitForSingleObject(event, 30000) == WAIT_OBJECT_0;
    Send(signalled ? "done\n" : "timed out\n");
    return signalled ? 0 : 1;
}

bool SameName(const std::string& entry, const std::string& name) {
    size_t equals = entry.find('=', 1);
    return equals == name.size() &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry.data(), static_cast<int>(equals),
                          name.data(), static_cast<int>(name.size())) == CSTR_EQUAL;
}

int Environment(int count, char** names) {
    char* block = GetEnvironmentStringsA();
    for (int i = 0; i < count; ++i) {
        std::string found;
        for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1)
            if (SameName(entry, names[i])) found += std::string(entry) + "\n";
        Send(found.empty() ? std::string(names[i]) + ": none\n" : found);
    }
    FreeEnvironmentStringsA(block);
    return 0;
}

int Ansi() {
    Send("caf\xe9: report\n");
    Send("FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n");
    Send("Z:\\caf\xe9\\site.cpp\t7\t8\t1\t8\t0\n");
    Send("allocated 8 bytes\n");
    return 0;
}

// As the checked DLL sends its names: UTF-8 through the narrow call.
int Utf8() {
    Send("\xd0\xbc\xd0\xbe\xd0\xb4: report\n");
    Send("FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n");
    Send("Z:\\\xd0\xbc\xd0\xbe\xd0\xb4\\site.cpp\t7\t8\t1\t8\t0\n");
    Send("allocated 8 bytes\n");
    return 0;
}

int Messages() {
    Send("");
    Send("no line end");
    Send("line\n");
    Send("crlf\r\n");
    Send("two\nlines\n");
    Send("\xe9t\xe9\t\x01\x7f\xff");
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    const char* value = argc > 2 ? argv[2] : "0";
    if (mode == "messages") return Messages();
    if (mode == "long") return Send(korvane::test::LongText(std::strtoul(value, nullptr, 0))), 0;
    if (mode == "burst") {
        int count = static_cast<int>(std::strtoul(value, nullptr, 0));
        for (int i = 1; i <= count; ++i) Send(korvane::test::BurstMessage(i));
        return 0;
    }
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) Send(std::string("<") + argv[i] + ">\n");
        return 0;
    }
    if (mode == "whoami") return Send("pid=" + Pid() + "\n"), 9;
    if (mode == "child") return Child();
    if (mode == "orphan") return Orphan(value);
    if (mode == "late" && argc > 3) return Late(argv[2], argv[3]);
    if (mode == "crash") return Crash();
    if (mode == "handled") return Handled();
    if (mode == "wide") return OutputDebugStringW(L"wide message\n"), 0;
    if (mode == "handshake") return Handshake(value);
    if (mode == "env") return Environment(argc - 2, argv + 2);
    if (mode == "ansi") return Ansi();
    if (mode == "utf8") return Utf8();
    if (mode == "exit") return static_cast<int>(std::strtoul(value, nullptr, 0));
    std::fprintf(stderr, "korvane-monitor-debuggee: unknown mode '%s'\n", mode.c_str());
    return 100;
}
