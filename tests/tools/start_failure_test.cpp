// The cause of a start that failed, from real image files: a program whose
// DLL is missing, and one whose DLL lacks a function it imports (which
// Windows refuses with 0xC0000139; Wine starts it with a stub instead, so
// only this test shows it).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "monitor/start_failure.h"

namespace korvane::monitor {
namespace {

std::wstring Beside(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

std::wstring SystemModule(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(GetModuleHandleW(name), path, MAX_PATH);
    return path;
}

// Adds the file at `path` as a module at `base`, as a debug event would.
void AddFile(ModuleList& modules, uint32_t base, const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    modules.Add(base, file);
    CloseHandle(file);
}

void AddSystemModules(ModuleList& modules) {
    AddFile(modules, 0x70000000, SystemModule(L"kernel32.dll"));
    AddFile(modules, 0x71000000, SystemModule(L"msvcrt.dll"));
    AddFile(modules, 0x72000000, SystemModule(L"ntdll.dll"));
    AddFile(modules, 0x74000000, SystemModule(L"kernelbase.dll"));
}

TEST(StartFailure, NamesTheDllThatIsMissingAndItsImporter) {
    ModuleList modules;
    AddFile(modules, 0x400000, Beside(L"korvane-absent-import.exe"));
    AddSystemModules(modules);
    EXPECT_EQ(MissingImport(modules, 0x400000),
              "kv_absent.dll, imported by korvane-absent-import.exe, was not found");
    EXPECT_EQ(StartFailureLine(12, kDllNotFound, modules, 0x400000),
              "korvane-monitor: process 12 could not start: kv_absent.dll, imported by "
              "korvane-absent-import.exe, was not found\n");
    EXPECT_EQ(StartFailureLine(12, kWineNotFound, modules, 0x400000),
              StartFailureLine(12, kDllNotFound, modules, 0x400000));
    EXPECT_EQ(StartFailureLine(12, 0, modules, 0x400000), "");
}

TEST(StartFailure, NamesTheFunctionThatIsMissingAndItsDll) {
    ModuleList modules;
    AddFile(modules, 0x400000, Beside(L"korvane-missing-entry.exe"));
    AddSystemModules(modules);
    AddFile(modules, 0x73000000, Beside(L"kv_short.dll"));
    EXPECT_EQ(StartFailureLine(12, kEntryPointNotFound, modules, 0x400000),
              "korvane-monitor: process 12 could not start: the function kv_missing_function, "
              "imported by korvane-missing-entry.exe from kv_short.dll, was not found\n");
}

TEST(StartFailure, AProgramWhoseImportsAreAllThereSaysNothingOfThem) {
    ModuleList modules;
    AddFile(modules, 0x400000, Beside(L"korvane-crash-debuggee.exe"));
    AddSystemModules(modules);
    EXPECT_EQ(MissingImport(modules, 0x400000), "");
    // Wine's code is also a program's own exit code 53: said only with a cause.
    EXPECT_EQ(StartFailureLine(12, kWineNotFound, modules, 0x400000), "");
    EXPECT_EQ(StartFailureLine(12, kDllNotFound, modules, 0x400000),
              "korvane-monitor: process 12 could not start: a DLL was not found (0xC0000135), but "
              "every import is there\n");
}

}  // namespace
}  // namespace korvane::monitor
