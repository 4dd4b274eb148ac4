// DebugTraceMMgr through Korvane.dll, with the process's debugger output
// captured.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Korvane.h"
#include "support/debug_capture.h"

using korvane::test::DebugCapture;
using Lines = std::vector<std::string>;

TEST(DebugTrace, MessagesGoOutExactlyAsFormattedInCallOrder) {
    DebugCapture capture;
    DebugTraceMMgr("");
    DebugTraceMMgr("no line end");
    DebugTraceMMgr("%d|%s|%g\n", -7, "text", 0.09765625);
    DebugTraceMMgr("second %d\n", 2);
    EXPECT_EQ(capture.Messages(), (Lines{"", "no line end", "-7|text|0.0976562\n", "second 2\n"}));
}

TEST(DebugTrace, LongMessagesAreSentWholeUpToTheBufferAndCutBeyondIt) {
    const std::string fits(23999, 'a');
    const std::string tooLong(100000, 'b');
    const std::string text30k(30 * 1024, 'c');
    DebugCapture capture;
    DebugTraceMMgr("%s", fits.c_str());
    DebugTraceMMgr("%s", tooLong.c_str());
    DebugTraceMMgr("%s%s", "x", text30k.c_str());
    DebugTraceMMgr("after");
    Lines messages = capture.Messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], fits);
    EXPECT_EQ(messages[1], std::string(23999, 'b'));
    EXPECT_EQ(messages[2], "x" + std::string(23998, 'c'));
    EXPECT_EQ(messages[3], "after");
}

TEST(DebugTrace, ConcurrentCallersNeverMixTheirText) {
    constexpr int kThreads = 4, kEach = 300;
    auto expected = [](int t, int i) {
        return "thread " + std::to_string(t) + " message " + std::to_string(i) + " " +
               std::string(200 + t * 50, static_cast<char>('a' + t)) + "\n";
    };
    DebugCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            std::string pad(200 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) DebugTraceMMgr("thread %d message %d %s\n", t, i, pad.c_str());
        });
    for (auto& t : threads) t.join();
    Lines messages = capture.Messages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kEach));
    int next[kThreads] = {};
    for (const std::string& m : messages) {
        int t = m.size() > 7 ? m[7] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < kThreads) << m;
        ASSERT_EQ(m, expected(t, next[t])) << "mixed or out of order";
        ++next[t];
    }
}

TEST(DebugTrace, TracingTakesNoPoolBlock) {
    void* probe = operator new(8);
    operator delete(probe);
    DebugCapture capture;
    DebugTraceMMgr("%s %d %g\n", "no allocation", 1, 2.5);
    EXPECT_EQ(operator new(8), probe);
}
