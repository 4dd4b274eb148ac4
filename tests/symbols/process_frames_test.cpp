// The resolver of another process's frames (symbols/process_frames.h) on a
// real child, stopped at its input after printing the addresses to name: a
// return address in its own DWARF 5 code (which Wine's dbghelp cannot read)
// and a kernel32 function, with the modules from the child's loaded-module
// list or given as a debugger's load events would give them.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "module/platform.h"
#include "symbols/process_frames.h"

namespace {

using korvane::frames::kExecutingFrame;
using korvane::frames::kReturnFrame;
using korvane::symbols::ProcessFrame;
using korvane::symbols::ProcessFrames;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); });
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The child, running until the fixture ends it.
class ChildProcess : public ::testing::Test {
protected:
    void SetUp() override { Start(ChildBesideTest()); }

    static std::wstring ChildBesideTest() {
        wchar_t self[MAX_PATH];
        const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring path(self, length);
        return path.substr(0, path.find_last_of(L"\\/") + 1) + L"process_frames_child.exe";
    }

    void Start(const std::wstring& path) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE outRead, outWrite;
        ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
        ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &inherit, 0));
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inRead;
        startup.hStdOutput = outWrite;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring line = L"\"" + path + L"\"";
        const BOOL started = CreateProcessW(path.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                            &startup, &child);
        CloseHandle(outWrite);
        ASSERT_TRUE(started);
        std::string text;
        char buffer[512];
        DWORD read = 0;
        while (std::count(text.begin(), text.end(), '\n') < 2 && ReadFile(outRead, buffer, sizeof buffer, &read, nullptr) &&
               read != 0)
            text.append(buffer, read);
        CloseHandle(outRead);
        char source[MAX_PATH] = {}, image[MAX_PATH] = {};
        ASSERT_EQ(sscanf(text.c_str(), "%8x %d %8x %8x %259[^\r\n] %259[^\r\n]", &returnAddress, &callLine, &sleepAddress,
                         &imageBase, source, image),
                  6)
            << text;
        char dos[1024];
        korvane::os::DosSourcePath(source, dos, sizeof dos);
        sourceFile = dos;
        imageFile = image;
    }

    void TearDown() override {
        if (child.hProcess != nullptr) {
            TerminateProcess(child.hProcess, 0);
            WaitForSingleObject(child.hProcess, INFINITE);
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
        }
        if (inRead != nullptr) CloseHandle(inRead);
        if (inWrite != nullptr) CloseHandle(inWrite);
    }

    // The child's own frame: its call's line, from the DWARF reader.
    void ExpectChildFrame(ProcessFrames& frames) {
        ProcessFrame frame;
        ASSERT_TRUE(frames.Resolve(returnAddress, kReturnFrame, frame));
        EXPECT_EQ(frame.nModuleBase, imageBase);
        EXPECT_EQ(Lower(frame.sModule.szText), Lower(imageFile));
        EXPECT_EQ(std::string(frame.sFile.szText), sourceFile);
        EXPECT_EQ(frame.nLine, callLine);
        EXPECT_STREQ(frame.sFunction.szText, "child::KnownCall");
    }

    void ExpectSleepFrame(ProcessFrames& frames) {
        ProcessFrame frame;
        ASSERT_TRUE(frames.Resolve(sleepAddress, kExecutingFrame, frame));
        EXPECT_STREQ(frame.sFunction.szText, "Sleep");
        EXPECT_TRUE(EndsWith(Lower(frame.sModule.szText), "kernel32.dll")) << frame.sModule.szText;
    }

    PROCESS_INFORMATION child = {};
    HANDLE inRead = nullptr, inWrite = nullptr;
    unsigned returnAddress = 0, sleepAddress = 0, imageBase = 0;
    int callLine = 0;
    std::string sourceFile, imageFile;
};

TEST_F(ChildProcess, ResolvesItsFramesFromItsModuleList) {
    ProcessFrames frames(child.hProcess);
    EXPECT_GE(frames.ReadModuleList(), 3u);  // the program, ntdll, kernel32 at least
    EXPECT_EQ(frames.ReadModuleList(), 0u) << "a module listed twice";
    ExpectChildFrame(frames);
    ExpectSleepFrame(frames);
}

// Only the program is known, as at a debugger's process-creation event:
// kernel32's frame is the symbol handler's, on the child's handle.
TEST_F(ChildProcess, ResolvesTheModulesADebuggerNames) {
    ProcessFrames frames(child.hProcess);
    ASSERT_TRUE(frames.AddModule(imageBase, imageFile.c_str()));
    EXPECT_EQ(frames.ModuleCount(), 1u);
    ExpectChildFrame(frames);
    ExpectSleepFrame(frames);
    frames.RemoveModule(imageBase);
    ProcessFrame frame;
    frames.Resolve(returnAddress, kReturnFrame, frame);
    EXPECT_EQ(frame.nModuleBase, 0u);
    EXPECT_NE(frame.nLine, callLine) << "the DWARF of a removed module still answered";
}

// A return address looked up where it points names the line after the call.
TEST_F(ChildProcess, LooksUpAReturnAddressAtItsCall) {
    ProcessFrames frames(child.hProcess);
    ASSERT_TRUE(frames.AddModule(imageBase, imageFile.c_str()));
    ProcessFrame asReturn, asExecuting;
    ASSERT_TRUE(frames.Resolve(returnAddress, kReturnFrame, asReturn));
    ASSERT_TRUE(frames.Resolve(returnAddress, kExecutingFrame, asExecuting));
    EXPECT_EQ(asReturn.nLine, callLine);
    EXPECT_NE(asExecuting.nLine, callLine);
}

// A file that is not the image loaded at the base (the child's source built
// unoptimised, with lines at the same addresses) gives nothing of its
// DWARF; the child's DWARF 5 is beyond the handler.
TEST_F(ChildProcess, ReadsNoFileButTheLoadedImage) {
    const std::string other = imageFile.substr(0, imageFile.find_last_of("\\/") + 1) + "process_frames_child_o0.exe";
    ProcessFrames frames(child.hProcess);
    ASSERT_TRUE(frames.AddModule(imageBase, other.c_str()));
    ProcessFrame frame;
    frames.Resolve(returnAddress, kReturnFrame, frame);
    EXPECT_EQ(frame.nModuleBase, imageBase);
    EXPECT_STREQ(frame.sFile.szText, "?");
    EXPECT_EQ(frame.nLine, 0);
}

// The child started from a folder named outside the ANSI code page: its
// image file is read under its UTF-8 name, from the debugger's load event
// and from the module list alike.
class ChildInAWideFolder : public ChildProcess {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        folder = std::wstring(temp) + L"korvane \x6A21\x5757 \x03C8 " + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        copy = folder + L"\\process_frames_child.exe";
        ASSERT_TRUE(CopyFileW(ChildBesideTest().c_str(), copy.c_str(), FALSE));
        Start(copy);
        char utf8[MAX_PATH * 3];
        ASSERT_GT(WideCharToMultiByte(CP_UTF8, 0, copy.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr), 0);
        imageFile = utf8;  // the child's own ANSI print of it lost the folder's name
    }
    void TearDown() override {
        ChildProcess::TearDown();
        DeleteFileW(copy.c_str());
        RemoveDirectoryW(folder.c_str());
    }
    std::wstring folder, copy;
};

TEST_F(ChildInAWideFolder, ReadsTheImageFileUnderItsUtf8Name) {
    {
        ProcessFrames frames(child.hProcess);
        ASSERT_TRUE(frames.AddModule(imageBase, imageFile.c_str()));
        ExpectChildFrame(frames);
    }
    ProcessFrames listed(child.hProcess);
    EXPECT_GE(listed.ReadModuleList(), 3u);
    ExpectChildFrame(listed);
}

TEST_F(ChildProcess, RefusesAModuleItCannotRead) {
    ProcessFrames frames(child.hProcess);
    EXPECT_FALSE(frames.AddModule(0x1000, imageFile.c_str()));  // nothing is mapped there
    EXPECT_EQ(frames.ModuleCount(), 0u);
}

}  // namespace
