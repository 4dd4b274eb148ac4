// The checked DLL's settings as its load reads them: the DLL is loaded with
// LoadLibrary after the variable is set and the debugger output captured,
// so each case sees exactly what the load says.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug_capture.h"

namespace {

using korvane::test::DebugCapture;

// The DLL loaded and freed again, with the messages of its load.
struct Load {
    std::vector<std::string> atLoad;
    std::vector<std::string> all;
};

Load LoadAndFree() {
    DebugCapture capture;
    HMODULE korvane = LoadLibraryA("Korvane.dll");
    EXPECT_NE(korvane, nullptr);
    Load load;
    load.atLoad = capture.Messages();
    if (korvane) FreeLibrary(korvane);
    load.all = capture.Messages();
    return load;
}

std::vector<std::string> Naming(const std::vector<std::string>& messages, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& message : messages)
        if (message.find(name) != std::string::npos) found.push_back(message);
    return found;
}

// Every message is one line: a line break inside one would be a line of
// its own in the stream the monitor parses.
void ExpectOneLineEach(const std::vector<std::string>& messages) {
    for (const auto& message : messages) {
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(message.find_first_of("\r\n"), message.size() - 1) << message;
    }
}

TEST(CheckedSettings, ControlCharactersInAValueAreShownEscaped) {
    SetEnvironmentVariableA("KORVANE_STACK_FRAMES",
                            "4\r\nkorvane: leaks: 1 blocks, 1 bytes, 1 call stacks\tx\x7F");
    const Load load = LoadAndFree();
    ExpectOneLineEach(load.all);
    const auto named = Naming(load.atLoad, "KORVANE_STACK_FRAMES");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0],
              "korvane: KORVANE_STACK_FRAMES=4\\x0D\\x0Akorvane: leaks: 1 blocks, 1 bytes, 1 call "
              "stacks\\x09x\\x7F "
              "is not a number from 1 to 64; the default 16 is taken\n");
    EXPECT_TRUE(Naming(load.all, "korvane: leaks: 1 blocks").size() == named.size())
        << "no line of its own";
}

// A value of 1,024 characters or more does not fit the setting's room: it
// is named with its start and length, never taken as unset in silence.
TEST(CheckedSettings, ValuesTooLongToReadAreNamed) {
    struct Case {
        size_t nLength;
        std::string sExpected;
    };
    const std::string shown(32, '7');
    const Case cases[] = {
        {1023, "korvane: KORVANE_LEAKS=" + std::string(1023, '7') +
                   " is not 0 or 1; the default 1 is taken\n"},
        {1024, "korvane: KORVANE_LEAKS=" + shown +
                   "... (1024 characters) is not 0 or 1; the default 1 is taken\n"},
        {1500, "korvane: KORVANE_LEAKS=" + shown +
                   "... (1500 characters) is not 0 or 1; the default 1 is taken\n"},
    };
    for (const Case& c : cases) {
        SetEnvironmentVariableA("KORVANE_LEAKS", std::string(c.nLength, '7').c_str());
        const auto named = Naming(LoadAndFree().atLoad, "KORVANE_LEAKS");
        ASSERT_EQ(named.size(), 1u) << c.nLength << " characters";
        EXPECT_EQ(named[0], c.sExpected) << c.nLength << " characters";
    }
}

std::wstring TempFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return temp;
}

std::string Utf8(const std::wstring& text) {
    std::string utf8(text.size() * 3 + 1, '\0');
    utf8.resize(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0],
                                    static_cast<int>(utf8.size()), nullptr, nullptr) -
                1);
    return utf8;
}

std::string ReadFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(missing)";
    char buffer[4096];
    DWORD read = 0;
    ::ReadFile(file, buffer, sizeof buffer, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
}

// The file is there once the DLL has loaded, before any message or report:
// under a folder named outside the ANSI code page, past 260 characters, and
// the value set in UTF-16 (as the environment holds it).
TEST(CheckedSettings, ReportFileIsOpenedAtLoadWhateverItsPath) {
    std::wstring folder = L"\\\\?\\" + TempFolder() + L"korvane-\x0416\x4E2D-report";
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring deep = folder;
    for (int i = 0; i < 7; ++i) {
        deep += L"\\" + std::wstring(40, static_cast<wchar_t>(L'a' + i));
        CreateDirectoryW(deep.c_str(), nullptr);
    }
    const std::wstring file = deep + L"\\report.txt";
    DeleteFileW(file.c_str());
    const std::wstring value = file.substr(4);  // without the prefix: the DLL adds it
    ASSERT_GT(value.size(), 300u);
    SetEnvironmentVariableW(L"KORVANE_REPORT_FILE", value.c_str());
    SetEnvironmentVariableA("KORVANE_QUARANTINE_BYTES", "lots");
    {
        DebugCapture capture;
        HMODULE korvane = LoadLibraryA("Korvane.dll");
        ASSERT_NE(korvane, nullptr);
        EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES) << "created at load";
        const auto messages = capture.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(ReadFile(file), messages[0]) << "the load's message reaches the file";
        FreeLibrary(korvane);
    }
    SetEnvironmentVariableA("KORVANE_QUARANTINE_BYTES", nullptr);
    SetEnvironmentVariableW(L"KORVANE_REPORT_FILE", nullptr);
    DeleteFileW(file.c_str());
}

TEST(CheckedSettings, ReportFileThatCannotBeOpenedIsNamedAtLoad) {
    const std::wstring path = TempFolder() + L"korvane-no-such-\x0416-folder\\a\r\nb.txt";
    SetEnvironmentVariableW(L"KORVANE_REPORT_FILE", path.c_str());
    DebugCapture capture;
    HMODULE korvane = LoadLibraryA("Korvane.dll");
    ASSERT_NE(korvane, nullptr);
    const auto messages = capture.Messages();
    std::string shown = Utf8(path);
    shown.replace(shown.find("\r\n"), 2, "\\x0D\\x0A");
    ASSERT_EQ(messages.size(), 1u) << "said at load, not at the first report line";
    EXPECT_EQ(messages[0], "korvane: KORVANE_REPORT_FILE=" + shown +
                               " cannot be opened; messages go to the debugger output only\n");
    FreeLibrary(korvane);
}

}  // namespace
