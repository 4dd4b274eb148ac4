// The symbol engine through Korvane.dll, resolving this program's own code
// (DWARF 4) and Wine's system DLLs with the real dbghelp. The spy on
// Korvane.dll's dbghelp imports shows which lookups a call makes.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbghelp.h>
#include <string.h>

#include <string>
#include <vector>

#include "Korvane.h"
#include "dbghelp_spy.h"
#include "support/process_handle.h"
#include "symbol_paths.h"

namespace symbols_test {

struct CodeSite {
    unsigned long address;
    int line;
};

__attribute__((noinline, noclone)) unsigned long ReturnAddress() {
    return reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

// An address inside this function, with the source line it belongs to (the
// call and __LINE__ share one line).
__attribute__((noinline, noclone)) CodeSite ResolvableSite() {
    CodeSite site; site.address = ReturnAddress(); site.line = __LINE__;
    return site;
}

}  // namespace symbols_test

namespace {

using korvane::test::DbgHelpSpy;
using korvane::test::DosPath;
using korvane::test::ModulePath;
using symbols_test::CodeSite;

constexpr char kSiteFunction[] = "symbols_test::ResolvableSite";

// An address that no module and no allocation holds.
unsigned long UnmappedAddress() {
    void* block = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    VirtualFree(block, 0, MEM_RELEASE);
    return reinterpret_cast<unsigned long>(block) + 0x1234;
}

void MarkText(CSymString& text) {
    memset(text.szText, 'x', sizeof text.szText - 1);
    text.szText[sizeof text.szText - 1] = '\0';
}

// "?" followed by zero bytes up to the last one.
bool IsUnresolvedMark(const CSymString& text) {
    if (memcmp(text.szText, "?", 2) != 0) return false;
    for (size_t i = 2; i < sizeof text.szText; ++i)
        if (text.szText[i] != '\0') return false;
    return true;
}

class SymbolEngine : public testing::Test {
protected:
    SymbolEngine() : spy_(korvane::test::KorvaneModule()), engine_(GetSymEngine()) {}
    void SetUp() override {
        ASSERT_TRUE(spy_.Installed());
        spy_.Reset();
    }

    DbgHelpSpy spy_;
    CSymEngine& engine_;
};

struct Resolution {
    const char* label;
    unsigned long address;
    std::string module;
    std::string file;
    int line;
    std::string function;
};

std::vector<Resolution> Resolutions() {
    const CodeSite site = symbols_test::ResolvableSite();
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    const auto sleep = reinterpret_cast<unsigned long>(GetProcAddress(kernel32, "Sleep"));
    return {
        {"function of the program", site.address, ModulePath(nullptr), DosPath(__FILE__), site.line,
         kSiteFunction},
        {"system DLL without line information", sleep, ModulePath(kernel32), "?", 0, "Sleep"},
        {"address 0", 0, "?", "?", 0, "?"},
        {"unmapped address", UnmappedAddress(), "?", "?", 0, "?"},
    };
}

TEST_F(SymbolEngine, AddressesResolveToModuleFileLineAndFunction) {
    for (const Resolution& expected : Resolutions()) {
        SCOPED_TRACE(expected.label);
        CSymString module, file, function;
        int line = -1;
        EXPECT_TRUE(engine_.GetSymbol(expected.address, &module, &file, &line, &function));
        EXPECT_EQ(module.szText, expected.module);
        EXPECT_EQ(file.szText, expected.file);
        EXPECT_EQ(line, expected.line);
        EXPECT_EQ(function.szText, expected.function);
    }
}

TEST_F(SymbolEngine, DefaultsOverwriteEveryGivenOutputWhole) {
    CSymString module, file, function;
    MarkText(module);
    MarkText(file);
    MarkText(function);
    int line = 1234;
    EXPECT_TRUE(engine_.GetSymbol(UnmappedAddress(), &module, &file, &line, &function));
    EXPECT_TRUE(IsUnresolvedMark(module));
    EXPECT_TRUE(IsUnresolvedMark(file));
    EXPECT_TRUE(IsUnresolvedMark(function));
    EXPECT_EQ(line, 0);
}

// Which outputs are wanted decides which lookups run; the wanted outputs
// resolve as when all are wanted.
struct Wanted {
    const char* label;
    bool module, file, line, function;
    int moduleLookups, nameLookups, lineLookups;
};

void PrintTo(const Wanted& wanted, std::ostream* out) { *out << wanted.label; }

class SymbolEngineOutputs : public SymbolEngine, public testing::WithParamInterface<Wanted> {};

TEST_P(SymbolEngineOutputs, OnlyTheLookupsForWantedOutputsRun) {
    const Wanted wanted = GetParam();
    const CodeSite site = symbols_test::ResolvableSite();
    CSymString module, file, function;
    int line = -1;
    spy_.Reset();

    EXPECT_TRUE(engine_.GetSymbol(site.address, wanted.module ? &module : nullptr,
                                  wanted.file ? &file : nullptr, wanted.line ? &line : nullptr,
                                  wanted.function ? &function : nullptr));

    EXPECT_EQ(spy_.Calls().moduleInfo, wanted.moduleLookups);
    EXPECT_EQ(spy_.Calls().fromAddr, wanted.nameLookups);
    EXPECT_EQ(spy_.Calls().lineFromAddr, wanted.lineLookups);
    if (wanted.module) {
        EXPECT_EQ(module.szText, ModulePath(nullptr));
    }
    if (wanted.file) {
        EXPECT_EQ(file.szText, DosPath(__FILE__));
    }
    if (wanted.line) {
        EXPECT_EQ(line, site.line);
    }
    if (wanted.function) {
        EXPECT_STREQ(function.szText, kSiteFunction);
    }
}

INSTANTIATE_TEST_SUITE_P(Combinations, SymbolEngineOutputs,
                         testing::Values(Wanted{"None", false, false, false, false, 0, 0, 0},
                                         Wanted{"ModuleOnly", true, false, false, false, 1, 0, 0},
                                         Wanted{"FileOnly", false, true, false, false, 0, 0, 1},
                                         Wanted{"LineOnly", false, false, true, false, 0, 0, 1},
                                         Wanted{"FunctionOnly", false, false, false, true, 0, 1, 0},
                                         Wanted{"FileAndLine", false, true, true, false, 0, 0, 1},
                                         Wanted{"All", true, true, true, true, 1, 1, 1}),
                         [](const testing::TestParamInfo<Wanted>& info) { return info.param.label; });

TEST_F(SymbolEngine, ProcessWideEngineIsOneObjectOnTheProcessHandle) {
    CSymEngine& again = GetSymEngine();
    EXPECT_EQ(&again, &engine_);
    EXPECT_EQ(engine_.hProcess, GetCurrentProcess());
    EXPECT_EQ(spy_.Calls().initialize, 0) << "a later call must not open the engine again";
}

// Without a session the module's own DWARF still names file, line and
// function; the module name is dbghelp's alone, and the result stays false.
TEST_F(SymbolEngine, RefusedSessionLeavesDefaultsAndCleansNothingUp) {
    spy_.RefuseInitialize(true);
    {
        CSymEngine closed;
        EXPECT_EQ(closed.hProcess, nullptr);
        // Refused on the process handle, then once more on a duplicate, which
        // is closed again (checked before a lookup can reuse its value).
        ASSERT_EQ(spy_.Calls().initialize, 2);
        EXPECT_EQ(spy_.Calls().initialized[0], GetCurrentProcess());
        EXPECT_NE(spy_.Calls().initialized[1], GetCurrentProcess());
        EXPECT_FALSE(korvane::test::OpensThisProcess(spy_.Calls().initialized[1]));

        CSymString module, file, function;
        MarkText(module);
        int line = 1234;
        const CodeSite site = symbols_test::ResolvableSite();
        EXPECT_FALSE(closed.GetSymbol(site.address, &module, &file, &line, &function));
        EXPECT_TRUE(IsUnresolvedMark(module));
        EXPECT_EQ(file.szText, DosPath(__FILE__));
        EXPECT_EQ(line, site.line);
        EXPECT_STREQ(function.szText, kSiteFunction);
        EXPECT_FALSE(closed.GetSymbol(UnmappedAddress(), nullptr, &file, &line, &function));
        EXPECT_TRUE(IsUnresolvedMark(file));
        EXPECT_TRUE(IsUnresolvedMark(function));
        EXPECT_EQ(line, 0);
        EXPECT_EQ(spy_.Calls().moduleInfo + spy_.Calls().fromAddr + spy_.Calls().lineFromAddr, 0);
    }
    EXPECT_EQ(spy_.Calls().cleanup, 0);
}

// Windows refuses a second session on the process handle's value (error 87)
// when the program or another library opened one first; Wine shares it. The
// engine then opens a session of its own, on a duplicate handle, which
// resolves and which its destructor ends and closes.
TEST_F(SymbolEngine, RefusedProcessHandleFallsBackToADuplicateOfItsOwn) {
    spy_.RefuseNextInitializes(1);
    HANDLE duplicate = nullptr;
    {
        CSymEngine own;
        duplicate = own.hProcess;
        ASSERT_NE(duplicate, nullptr);
        EXPECT_NE(duplicate, GetCurrentProcess());
        EXPECT_TRUE(korvane::test::OpensThisProcess(duplicate));
        CSymString file, function;
        int line = 0;
        const CodeSite site = symbols_test::ResolvableSite();
        EXPECT_TRUE(own.GetSymbol(site.address, nullptr, &file, &line, &function));
        EXPECT_EQ(file.szText, DosPath(__FILE__));
        EXPECT_EQ(line, site.line);
        EXPECT_STREQ(function.szText, kSiteFunction);
    }
    ASSERT_EQ(spy_.Calls().initialize, 2);
    EXPECT_EQ(spy_.Calls().initialized[1], duplicate);
    ASSERT_EQ(spy_.Calls().cleanup, 1);
    EXPECT_EQ(spy_.Calls().cleanedUp[0], duplicate);
    EXPECT_FALSE(korvane::test::OpensThisProcess(duplicate));
    // The process-wide engine's session on the pseudo handle was left alone.
    CSymString function;
    EXPECT_TRUE(engine_.GetSymbol(symbols_test::ResolvableSite().address, nullptr, nullptr, nullptr, &function));
    EXPECT_STREQ(function.szText, kSiteFunction);
}

TEST_F(SymbolEngine, OwnEngineAddsItsOptionsAndOpensAndClosesOneSession) {
    constexpr DWORD kClientOption = SYMOPT_CASE_INSENSITIVE;
    SymSetOptions(kClientOption);
    {
        CSymEngine own;
        EXPECT_EQ(SymGetOptions(), kClientOption | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES |
                                       SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
        EXPECT_EQ(own.hProcess, GetCurrentProcess());
        CSymString function;
        EXPECT_TRUE(own.GetSymbol(symbols_test::ResolvableSite().address, nullptr, nullptr, nullptr,
                                  &function));
        EXPECT_STREQ(function.szText, kSiteFunction);
    }
    ASSERT_EQ(spy_.Calls().initialize, 1);
    EXPECT_EQ(spy_.Calls().initialized[0], GetCurrentProcess());
    ASSERT_EQ(spy_.Calls().cleanup, 1);
    EXPECT_EQ(spy_.Calls().cleanedUp[0], GetCurrentProcess());
    // One session per handle value: that cleanup also ended the process-wide
    // engine's session. Give it one again for whatever runs next here.
    SymInitialize(GetCurrentProcess(), nullptr, TRUE);
}

}  // namespace
