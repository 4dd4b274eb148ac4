/*
 * Starts a program from the running executable's own directory, waits for it without a time limit
 * and hands back its exit code.
 */
#include "support/child_process.h"

#include <windows.h>

#include <vector>

namespace korvane::test {

namespace {
std::string ProgramPath(const std::string& program) {
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, length);
    // Keeps the text up to and including the last separator, so the current directory plays no
    // part.
    return path.substr(0, path.find_last_of("\\/") + 1) + program;
}
}  // namespace

int RunChild(const std::string& program, const std::string& arguments) {
    std::string path = ProgramPath(program);
    // The quotes keep a path with spaces together as the child's first argument.
    std::string line = "\"" + path + "\" " + arguments;
    // CreateProcessA takes a non-const command line, hence the writable copy.
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(path.c_str(), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

}  // namespace korvane::test
