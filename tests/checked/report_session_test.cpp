// The checked reports' symbol session, on the checked code linked in: its
// search path is the loaded modules' own folders, never the current folder
// or _NT_SYMBOL_PATH, and a module loaded later, from a folder named
// outside the ANSI code page, is taken in with its folder.
#include <windows.h>
#include <dbghelp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "symbols/debug_help.h"
#include "symbols/handler_lock.h"
#include "symbols/symbol_handler.h"
#include "symbols/symbol_lookup.h"

namespace {

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return text;
}

std::wstring FolderOf(HMODULE module) {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(module, &path[0], 32768));
    return Lower(path.substr(0, path.find_last_of(L'\\')));
}

std::vector<std::wstring> SearchPathOf(HANDLE session) {
    std::vector<wchar_t> path(65536);
    EXPECT_TRUE(SymGetSearchPathW(session, path.data(), static_cast<DWORD>(path.size())));
    std::vector<std::wstring> entries;
    std::wstring rest(path.data());
    for (size_t at = 0; at <= rest.size();) {
        const size_t end = std::min(rest.find(L';', at), rest.size());
        entries.push_back(Lower(rest.substr(at, end - at)));
        at = end + 1;
    }
    return entries;
}

bool Holds(const std::vector<std::wstring>& entries, const std::wstring& entry) {
    for (const auto& e : entries)
        if (e == entry) return true;
    return false;
}

class ReportSession : public testing::Test {
protected:
    void SetUp() override {
        // A symbol server in the environment, and a current folder without
        // modules: neither may reach the path.
        SetEnvironmentVariableA("_NT_SYMBOL_PATH",
                                "srv*C:\\korvane-symbols*https://symbols.example.invalid");
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        cwd = std::wstring(temp) + L"korvane-report-session-cwd";
        CreateDirectoryW(cwd.c_str(), nullptr);
        SetCurrentDirectoryW(cwd.c_str());
        korvane::symbols::EnterHandlerLock();
        session = korvane::symbols::OpenReportSession();
    }
    void TearDown() override {
        if (session) korvane::symbols::CloseOwnSession(session);
        korvane::symbols::LeaveHandlerLock();
    }
    std::wstring cwd;
    void* session = nullptr;
};

TEST_F(ReportSession, SearchesTheModulesFoldersOnly) {
    ASSERT_NE(session, nullptr);
    const auto entries = SearchPathOf(session);
    EXPECT_TRUE(Holds(entries, FolderOf(nullptr))) << "the program's folder";
    EXPECT_TRUE(Holds(entries, FolderOf(GetModuleHandleA("kernel32.dll")))) << "the system folder";
    EXPECT_FALSE(Holds(entries, L".")) << "the current folder";
    EXPECT_FALSE(Holds(entries, Lower(cwd)));
    for (const auto& entry : entries)
        EXPECT_EQ(entry.find(L"example.invalid"), std::wstring::npos) << "_NT_SYMBOL_PATH";
    EXPECT_EQ(SymGetOptions() & SYMOPT_IGNORE_NT_SYMPATH, 0u)
        << "the handler's options are put back";
}

// The module's path is not in the ANSI code page (an ANSI call would give
// '?' for its folder's name): it is added through the wide calls, and a
// frame in it resolves.
TEST_F(ReportSession, TakesInALateModuleFromAFolderOutsideTheAnsiCodePage) {
    ASSERT_NE(session, nullptr);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder =
        std::wstring(temp) + L"korvane-\x043C\x043E\x0434\x0443\x043B\x044C-\x6A21\x5757";
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring here(32768, L'\0');
    here.resize(GetModuleFileNameW(nullptr, &here[0], 32768));
    const std::wstring source = here.substr(0, here.find_last_of(L'\\')) + L"\\late_module.dll";
    const std::wstring copy = folder + L"\\late_module.dll";
    ASSERT_TRUE(CopyFileW(source.c_str(), copy.c_str(), FALSE));
    HMODULE module = LoadLibraryW(copy.c_str());
    ASSERT_NE(module, nullptr);
    const DWORD64 base = reinterpret_cast<uintptr_t>(module);
    EXPECT_EQ(SymGetModuleBase64(session, base), 0u) << "not known before the refresh";

    korvane::debug_help::RefreshModules(session);
    EXPECT_EQ(SymGetModuleBase64(session, base), base) << "taken in";
    EXPECT_TRUE(Holds(SearchPathOf(session), Lower(folder))) << "with its folder";
    CSymString file, function;
    int line = 0;
    const auto leak = reinterpret_cast<uintptr_t>(GetProcAddress(module, "LeakFromLateModule"));
    korvane::symbols::LookUpSymbol(session, leak, nullptr, &file, &line, &function,
                                   korvane::symbols::NameForm::kUtf8);
    EXPECT_STREQ(function.szText, "LeakFromLateModule");
    EXPECT_NE(std::string(file.szText).find("late_module.cpp"), std::string::npos) << file.szText;
    FreeLibrary(module);
    DeleteFileW(copy.c_str());
}

std::string Ansi(const std::string& utf8) {
    std::wstring wide(utf8.size() + 1, L'\0');
    wide.resize(
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], static_cast<int>(wide.size())) -
        1);
    std::string ansi(wide.size() * 2 + 1, '\0');
    ansi.resize(WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &ansi[0],
                                    static_cast<int>(ansi.size()), nullptr, nullptr) -
                1);
    return ansi;
}

// The file name outside the ANSI code page comes whole, in UTF-8, in the
// reports' form, from dbghelp's wide calls (DWARF 4) and from the reader
// (DWARF 5); the engine's form is the ANSI code page's, as specified.
TEST_F(ReportSession, NamesFilesOutsideTheAnsiCodePageInUtf8) {
    ASSERT_NE(session, nullptr);
    const std::string file =
        "Z:\\korvane-\xD0\xBC\xD0\xBE\xD0\xB4\xD1\x83\xD0\xBB\xD1\x8C-"
        "\xE6\xA8\xA1\xE5\x9D\x97\\utf8_module.cpp";
    for (const char* name : {"utf8_module_dwarf4.dll", "utf8_module_dwarf5.dll"}) {
        HMODULE module = LoadLibraryA(name);
        ASSERT_NE(module, nullptr) << name;
        korvane::debug_help::RefreshModules(session);
        const auto function = reinterpret_cast<uintptr_t>(GetProcAddress(module, "FromUtf8Folder"));
        CSymString utf8, ansi, symbol;
        int line = 0;
        korvane::symbols::LookUpSymbol(session, function, nullptr, &utf8, &line, &symbol,
                                       korvane::symbols::NameForm::kUtf8);
        EXPECT_EQ(std::string(utf8.szText), file) << name;
        EXPECT_EQ(line, 4) << name;  // the function's first line, by its #line
        EXPECT_STREQ(symbol.szText, "FromUtf8Folder") << name;
        korvane::symbols::LookUpSymbol(session, function, nullptr, &ansi, &line, nullptr);
        EXPECT_EQ(std::string(ansi.szText), Ansi(file)) << name;
        FreeLibrary(module);
    }
}

}  // namespace
