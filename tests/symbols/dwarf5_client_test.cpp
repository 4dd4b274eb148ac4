// Korvane.dll on a client built as GCC 12 builds by default: DWARF 5, which
// Wine's dbghelp does not read (and which no dbghelp on Windows reads). The
// engine, the capture and the tracker must still name this file's lines,
// from the DLL's own DWARF reader. Built with -gdwarf-5 and GCC's default
// statement frontiers and location views.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbghelp.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "Korvane.h"
#include "support/debug_capture.h"
#include "support/dos_path.h"
#include "symbols/pe_sections.h"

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

// Each output asked for alone, or with the module only: a name alone takes
// the reader's function, as a line alone takes its row.
TEST(Dwarf5Client, GetSymbolAskedForOneOutputStillAsksTheReader) {
    const dwarf5_client::Site site = dwarf5_client::CallSite();
    CSymString module, file, function;
    int line = 0;
    EXPECT_TRUE(GetSymEngine().GetSymbol(site.address, nullptr, nullptr, nullptr, &function));
    EXPECT_STREQ(function.szText, "dwarf5_client::CallSite");
    EXPECT_TRUE(GetSymEngine().GetSymbol(site.address, &module, nullptr, nullptr, &function));
    EXPECT_EQ(module.szText, ProgramPath());
    EXPECT_STREQ(function.szText, "dwarf5_client::CallSite");
    EXPECT_TRUE(GetSymEngine().GetSymbol(site.address, nullptr, &file, nullptr, nullptr));
    EXPECT_EQ(file.szText, DosPath(__FILE__));
    EXPECT_TRUE(GetSymEngine().GetSymbol(site.address, nullptr, nullptr, &line, nullptr));
    EXPECT_EQ(line, site.line);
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

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadWholeFile(const char* path) {
    Bytes bytes;
    if (FILE* file = fopen(path, "rb")) {
        for (int c; (c = fgetc(file)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        fclose(file);
    }
    return bytes;
}

// A copy of the DWARF 5 module whose every unit claims version 9: each
// fails the checks, so nothing of its DWARF survives.
bool WriteDamagedCopy(const char* from, const char* to) {
    Bytes image = ReadWholeFile(from);
    korvane::dwarf::Sections sections;
    korvane::dwarf::ImageFacts facts;
    if (!korvane::dwarf::FindDwarfSections(korvane::dwarf::Span{image.data(), static_cast<uint32_t>(image.size())},
                                           &sections, &facts) ||
        sections.info.nSize == 0)
        return false;
    const size_t info = static_cast<size_t>(sections.info.pData - image.data());
    for (size_t unit = 0; unit + 6 <= sections.info.nSize;) {
        const uint32_t length = image[info + unit] | image[info + unit + 1] << 8 | image[info + unit + 2] << 16 |
                                uint32_t(image[info + unit + 3]) << 24;
        image[info + unit + 4] = 9;
        image[info + unit + 5] = 0;
        unit += 4 + size_t(length);
    }
    FILE* file = fopen(to, "wb");
    if (!file) return false;
    const bool written = fwrite(image.data(), 1, image.size(), file) == image.size();
    return fclose(file) == 0 && written;
}

std::string ModuleSource() {
    const std::string here = DosPath(__FILE__);
    return here.substr(0, here.rfind('\\') + 1) + "dwarf_module.cpp";
}

unsigned long ModuleFunction(HMODULE module) {
    return reinterpret_cast<unsigned long>(GetProcAddress(module, "DwarfModuleFunction"));
}

}  // namespace

// A DLL loaded after the engine opened: the reader maps it at its first
// lookup. A damaged copy is noted once on the debugger output and resolves
// to "?", and the intact module beside it still resolves.
TEST(Dwarf5Client, ModuleWhoseSectionsFailTheChecksIsNotedOnceAndSkipped) {
    ASSERT_TRUE(WriteDamagedCopy("dwarf_module.dll", "dwarf_module_damaged.dll"));
    GetSymEngine();
    HMODULE intact = LoadLibraryA("dwarf_module.dll");
    HMODULE damaged = LoadLibraryA("dwarf_module_damaged.dll");
    ASSERT_NE(intact, nullptr);
    ASSERT_NE(damaged, nullptr);
    CSymString file, function;
    int line = 0;
    EXPECT_TRUE(GetSymEngine().GetSymbol(ModuleFunction(intact), nullptr, &file, &line, &function));
    EXPECT_EQ(file.szText, ModuleSource());
    EXPECT_GT(line, 0);
    EXPECT_STREQ(function.szText, "DwarfModuleFunction");

    DebugCapture capture;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(GetSymEngine().GetSymbol(ModuleFunction(damaged) + i, nullptr, &file, &line, nullptr));
        EXPECT_STREQ(file.szText, "?");
        EXPECT_EQ(line, 0);
    }
    char note[128];
    snprintf(note, sizeof note,
             "Korvane: the DWARF sections of the module at 0x%08X fail their checks; its addresses stay unresolved\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(damaged)));
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{note});
    FreeLibrary(damaged);
    FreeLibrary(intact);
}

// The DWARF 4 build is linked in, so that dbghelp's session, opened after
// it loaded, reads it.
extern "C" __declspec(dllimport) int DwarfModuleFunction(int n);

// One DLL built from "symbols/dwarf_module.cpp" with the unit's folder ".",
// as Wine builds its own DLLs: neither path is absolute, and the name is
// printed as the debug information gives it, not joined to the current
// folder. The DWARF 4 build, loaded with the program, is dbghelp's (which
// joins the name so); the DWARF 5 one, loaded later, the reader's.
TEST(Dwarf5Client, RelativeSourcePathStaysAsTheDebugInformationGivesIt) {
    ASSERT_EQ(DwarfModuleFunction(2), 2);
    HMODULE linked = GetModuleHandleA("dwarf_module_dot_dwarf4.dll");
    ASSERT_NE(linked, nullptr);
    GetSymEngine();
    HMODULE loaded = LoadLibraryA("dwarf_module_dot_dwarf5.dll");
    ASSERT_NE(loaded, nullptr);
    for (HMODULE module : {linked, loaded}) {
        SCOPED_TRACE(module == linked ? "DWARF 4" : "DWARF 5");
        CSymString file, function;
        int line = 0;
        EXPECT_TRUE(GetSymEngine().GetSymbol(ModuleFunction(module), nullptr, &file, &line, &function));
        EXPECT_STREQ(file.szText, "symbols\\dwarf_module.cpp");
        EXPECT_GT(line, 0);
        EXPECT_STREQ(function.szText, "DwarfModuleFunction");
    }
    // dbghelp's own answer on the linked build, which the engine mends.
    HANDLE process = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    ASSERT_TRUE(SymInitialize(process, nullptr, TRUE));
    IMAGEHLP_LINE64 line = {};
    line.SizeOfStruct = sizeof line;
    DWORD displacement = 0;
    EXPECT_TRUE(SymGetLineFromAddr64(process, ModuleFunction(linked), &displacement, &line));
    char folder[MAX_PATH];
    const std::string current(folder, GetCurrentDirectoryA(MAX_PATH, folder));
    EXPECT_EQ(std::string(line.FileName), current + "\\symbols\\dwarf_module.cpp")
        << "dbghelp no longer joins the name to the current folder: the engine's mending is not exercised";
    SymCleanup(process);
    CloseHandle(process);
    FreeLibrary(loaded);
}
