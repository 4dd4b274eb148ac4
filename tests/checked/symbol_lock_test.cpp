// The checked DLL's symbol lock, seen from outside: a symbol call held
// inside dbghelp on one thread (the spy stops it in SymGetLineFromAddr64),
// and a misuse on another, whose report must wait for that call to end
// before it touches dbghelp. Run with the records off: the spy has to be in
// place before the DLL first binds dbghelp, which a first record would do
// before main.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../symbols/dbghelp_spy.h"
#include "Korvane.h"
#include "support/debug_capture.h"

using korvane::test::DbgHelpSpy;
using korvane::test::DebugCapture;
using Lines = std::vector<std::string>;

namespace {

__attribute__((noinline)) unsigned long SomeCode() {
    return reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

void LookUpOneSymbol() {
    CSymString file;
    int line = 0;
    GetSymEngine().GetSymbol(SomeCode(), nullptr, &file, &line, nullptr);
}

void CaptureOneStack() {
    static SCallStackEntry entries[4];
    CollectCallStack(entries, 4);
}

struct SymbolCall {
    const char* name;
    std::function<void()> run;
};

// True once `done` holds, false after `ms` milliseconds.
bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done())
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Each case's double delete from a line of its own: a second misuse at one
// place would be counted, not reported. The empty asm keeps each call from
// becoming a jump, which would leave its frame out of the stack.
__attribute__((noinline)) void ReleaseForLookUp(void* block) {
    operator delete(block);
    __asm__ volatile("");
}
__attribute__((noinline)) void ReleaseForCapture(void* block) {
    operator delete(block);
    __asm__ volatile("");
}

}  // namespace

TEST(CheckedSymbolLock, MisuseOnAnotherThreadWaitsForTheSymbolCall) {
    DbgHelpSpy spy(GetModuleHandleA("Korvane.dll"));
    ASSERT_TRUE(spy.Installed());
    struct Case {
        SymbolCall call;
        void (*release)(void*);
    };
    const Case cases[] = {{{"CSymEngine::GetSymbol", LookUpOneSymbol}, ReleaseForLookUp},
                          {{"CollectCallStack", CaptureOneStack}, ReleaseForCapture}};
    for (const Case& each : cases) {
        const SymbolCall& call = each.call;
        SCOPED_TRACE(call.name);
        // A size that nothing else here asks for: the block stays free until the misuse.
        void* block = operator new(1536);  // this thread owns the pool: GoogleTest allocated first
        operator delete(block);
        spy.Reset();
        spy.BlockNextLineLookup();
        std::thread inSymbolCall(call.run);
        ASSERT_TRUE(spy.WaitForBlockedLineLookup(30000))
            << "the symbol call never looked up a line";

        DebugCapture capture;
        std::atomic<bool> releasing{false}, released{false};
        std::thread misuse([&] {
            releasing = true;
            each.release(block);  // already free: a double delete, reported with a stack
            released = true;
        });
        ASSERT_TRUE(WaitFor([&] { return releasing.load(); }, 30000));
        // A report that does not wait reaches dbghelp, or ends, at once.
        const bool ranAlongside =
            WaitFor([&] { return spy.Calls().overlapping > 0 || released; }, 1000);
        EXPECT_FALSE(ranAlongside) << "the report ran while the symbol call was inside dbghelp";
        EXPECT_TRUE(capture.Messages().empty());
        spy.ReleaseLineLookup();
        inSymbolCall.join();
        misuse.join();

        EXPECT_EQ(spy.Calls().overlapping, 0);
        const Lines lines = capture.Messages();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("korvane: double delete of ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("    ", 0), 0u);
        EXPECT_EQ(lines[1].find("(no call stack"), std::string::npos) << lines[1];
    }
}
