// Korvane.dll on a client built as GCC 12 builds by default: DWARF 5, which
// Wine's dbghelp does not read (and which no dbghelp on Windows reads). The
// engine, the capture and the tracker must still name this file's lines,
// from the DLL's own DWARF reader. Built with -gdwarf-5 and GCC's default
// statement frontiers and location views.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbghelp.h>

#include <string>
#include <vector>

#include "Korvane.h"
#include "support/debug_capture.h"
#include "support/dos_path.h"

using korvane::test::DebugCapture;
using korvane::test::DosPath;

namespace wrappers {
void RegisterThroughDll(unsigned int size, void* block);
}

namespace dwarf5_client {

struct Site {
    unsigned long address;
    int line;
};

__attribute__((noinline, noclone)) unsigned long ReturnAddress() {
    return reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

// The call instruction on the line of __LINE__, as the reports name a call.
__attribute__((noinline, noclone)) Site CallSite() {
    Site site; site.address = ReturnAddress() - 1; site.line = __LINE__;
    return site;
}

// A capture from one frame down; the frame's return address and the line of
// the call share one line.
__attribute__((noinline, noclone)) int CaptureHere(SCallStackEntry* entries, int count, int* line) {
    volatile int filled = CollectCallStack(entries, count); *line = __LINE__;
    return filled;
}

}  // namespace dwarf5_client

namespace {

bool IsUnresolved(const CSymString& text) { return text.szText[0] == '?' && text.szText[1] == '\0'; }

// dbghelp's own answer, on a session of the test's own.
bool DbgHelpHasLine(unsigned long address) {
    HANDLE process = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SymSetOptions(SymGetOptions() | SYMOPT_LOAD_LINES);
    bool found = false;
    if (SymInitialize(process, nullptr, TRUE)) {
        IMAGEHLP_LINE64 line = {};
        line.SizeOfStruct = sizeof line;
        DWORD displacement = 0;
        found = SymGetLineFromAddr64(process, address, &displacement, &line);
        SymCleanup(process);
    }
    CloseHandle(process);
    return found;
}

std::string ProgramPath() {
    char path[MAX_PATH];
    return std::string(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
}

bool InProgram(unsigned long address) {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(address), &module);
    return module == GetModuleHandleA(nullptr);
}

int block;

}  // namespace

TEST(Dwarf5Client, GetSymbolNamesFileLineAndFunctionThatDbgHelpCannot) {
    const dwarf5_client::Site site = dwarf5_client::CallSite();
    ASSERT_FALSE(DbgHelpHasLine(site.address)) << "dbghelp reads DWARF 5 now: this test shows nothing";
    CSymString module, file, function;
    int line = 0;
    EXPECT_TRUE(GetSymEngine().GetSymbol(site.address, &module, &file, &line, &function));
    EXPECT_EQ(module.szText, ProgramPath());
    EXPECT_EQ(file.szText, DosPath(__FILE__));
    EXPECT_EQ(line, site.line);
    EXPECT_STREQ(function.szText, "dwarf5_client::CallSite");
}

TEST(Dwarf5Client, CapturedStackNamesThisFileAndTheRunTimesStartUp) {
    SCallStackEntry entries[64];
    int line = 0;
    const int filled = dwarf5_client::CaptureHere(entries, 64, &line);
    ASSERT_GE(filled, 3);
    EXPECT_STREQ(entries[0].sFunction.szText, "CollectCallStack");
    EXPECT_EQ(entries[1].sFile.szText, DosPath(__FILE__));
    EXPECT_EQ(entries[1].nLine, line);
    EXPECT_STREQ(entries[1].sFunction.szText, "dwarf5_client::CaptureHere");
    // The MinGW run-time's start-up code is DWARF 5 too: its frames are named
    // now, and no frame is left without both a file and a function.
    bool startUpNamed = false;
    for (int i = 0; i < filled; ++i) {
        SCOPED_TRACE(i);
        if (InProgram(entries[i].nAddress))
            EXPECT_FALSE(IsUnresolved(entries[i].sFile) || IsUnresolved(entries[i].sFunction)) << entries[i].nAddress;
        const std::string file = entries[i].sFile.szText;
        if (file.find("crtexe.c") != std::string::npos && entries[i].nLine > 0) startUpNamed = true;
    }
    EXPECT_TRUE(startUpNamed);
}

TEST(Dwarf5Client, TrackerReportNamesTheLineOfTheRegistration) {
    const int line = __LINE__ + 1;
    wrappers::RegisterThroughDll(5, &block);
    DebugCapture capture;
    DumpMemoryStats();
    const std::vector<std::string> lines = capture.Messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n");
    EXPECT_EQ(lines[1], DosPath(__FILE__) + "\t" + std::to_string(line) + "\t5\t1\t5\t0\n");
    DebugFree(&block);
}
