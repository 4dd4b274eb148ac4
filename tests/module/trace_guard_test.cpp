// The trace buffer's bounds, through Korvane.dll. The text that
// DebugTraceMMgr hands to the debugger output is the library's static trace
// buffer itself, so a vectored handler that sees the debugger-output
// exception learns where the buffer lies. The bytes around it, in the DLL's
// own data, are compared before and after a message of 100,000 characters:
// a write past the buffer's 24,000 bytes would change them. In the present
// image the word right after the buffer is the exported nBlameLinker, which
// a client may set (the test gives it a pattern of its own), and the pool's
// record follows it.
#include <gtest/gtest.h>

#include <windows.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "Korvane.h"

namespace {

constexpr DWORD kDbgPrintException = 0x40010006;
constexpr size_t kBufferBytes = 24000;
constexpr size_t kBefore = 64, kAfter = 256;

const char* volatile sentText;
volatile ULONG_PTR sentLength;

LONG CALLBACK SeeMessage(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != kDbgPrintException || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    sentLength = record->ExceptionInformation[0];  // with the terminating zero
    sentText = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The readable range of the region that holds `address`.
void RegionOf(const void* address, const char** start, const char** end) {
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(address, &info, sizeof info), 0u);
    *start = static_cast<const char*>(info.BaseAddress);
    *end = *start + info.RegionSize;
}

}  // namespace

TEST(TraceBufferBounds, AMessageOf100000CharactersStaysInsideTheBuffer) {
    void* handler = AddVectoredExceptionHandler(1, SeeMessage);
    ASSERT_NE(handler, nullptr);
    DebugTraceMMgr("probe");
    const char* buffer = sentText;
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(std::string(buffer), "probe");

    // The buffer is the DLL's static data; the guard bytes are what lies
    // around it in the same region.
    const HMODULE dll = GetModuleHandleA("Korvane.dll");
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        reinterpret_cast<const char*>(dll) +
        reinterpret_cast<const IMAGE_DOS_HEADER*>(dll)->e_lfanew);
    const char* imageEnd = reinterpret_cast<const char*>(dll) + headers->OptionalHeader.SizeOfImage;
    ASSERT_TRUE(buffer > reinterpret_cast<const char*>(dll) && buffer + kBufferBytes <= imageEnd);
    const char *regionStart = nullptr, *regionEnd = nullptr;
    RegionOf(buffer, &regionStart, &regionEnd);
    if (regionEnd < buffer + kBufferBytes)
        RegionOf(buffer + kBufferBytes - 1, &regionStart, &regionEnd);
    const char* lowGuard = std::max(buffer - kBefore, reinterpret_cast<const char*>(dll));
    const char* highGuardEnd = std::min(buffer + kBufferBytes + kAfter, regionEnd);
    ASSERT_GE(highGuardEnd - (buffer + kBufferBytes), 4) << "nothing after the buffer to guard";

    const size_t low = buffer - lowGuard, high = highGuardEnd - (buffer + kBufferBytes);
    const std::string text(100000, 'b');
    const int savedLinker = nBlameLinker;
    nBlameLinker = 0x13579BDF;
    // Plain copies, no allocation between them: the pool's own record lies
    // in the guarded bytes, and the trace allocates nothing.
    char lowBefore[kBefore], highBefore[kAfter], lowAfter[kBefore], highAfter[kAfter];
    memcpy(lowBefore, lowGuard, low);
    memcpy(highBefore, buffer + kBufferBytes, high);
    DebugTraceMMgr("%s", text.c_str());
    memcpy(lowAfter, lowGuard, low);
    memcpy(highAfter, buffer + kBufferBytes, high);
    RemoveVectoredExceptionHandler(handler);

    EXPECT_EQ(sentText, buffer);
    EXPECT_EQ(sentLength, kBufferBytes) << "23,999 characters and the terminator";
    EXPECT_EQ(memcmp(buffer, text.data(), kBufferBytes - 1), 0);
    EXPECT_EQ(buffer[kBufferBytes - 1], '\0');
    EXPECT_EQ(memcmp(lowBefore, lowAfter, low), 0) << "bytes before the buffer changed";
    EXPECT_EQ(memcmp(highBefore, highAfter, high), 0) << "bytes after the buffer changed";
    EXPECT_EQ(nBlameLinker, 0x13579BDF);
    printf("guarded %d bytes before and %d after the buffer; nBlameLinker lies at buffer + %d\n",
           static_cast<int>(buffer - lowGuard),
           static_cast<int>(highGuardEnd - buffer - kBufferBytes),
           static_cast<int>(reinterpret_cast<const char*>(&nBlameLinker) - buffer));
    nBlameLinker = savedLinker;
}
