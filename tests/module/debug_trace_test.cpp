// DebugTraceMMgr through Korvane.dll, with the process's debugger output
// captured.
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "Korvane.h"
#include "support/debug_capture.h"

using korvane::test::DebugCapture;
using Lines = std::vector<std::string>;

// 0.09765625 is exact in binary, so the sixth digit of %g is a true tie and goes to the even one:
// 0.0976562, not 0.0976563.
TEST(DebugTrace, MessagesGoOutExactlyAsFormattedInCallOrder) {
    DebugCapture capture;
    DebugTraceMMgr("");
    DebugTraceMMgr("no line end");
    DebugTraceMMgr("%d|%s|%g\n", -7, "text", 0.09765625);
    DebugTraceMMgr("second %d\n", 2);
    EXPECT_EQ(capture.Messages(), (Lines{"", "no line end", "-7|text|0.0976562\n", "second 2\n"}));
}

TEST(DebugTrace, LongMessagesAreSentWholeUpToTheBufferAndCutBeyondIt) {
    // 23999 characters is the longest text expected back whole; the two longer ones must lose only
    // their tail.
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
    // The limit counts the formatted text, not each argument: the "x" takes one place and leaves
    // 23998 for the rest.
    EXPECT_EQ(messages[2], "x" + std::string(23998, 'c'));
    EXPECT_EQ(messages[3], "after");
}

// The threads start together, and each message is long and made of several
// pieces, so that without the trace's lock one thread's formatting lands in
// the middle of another's every time.
TEST(DebugTrace, ConcurrentCallersNeverMixTheirText) {
    constexpr int kThreads = 8, kEach = 250;
    auto pad = [](int t, int piece) {
        // Letter and length both depend on the thread, from 300 characters (t 0, piece 0) to 597
        // (t 7, piece 2), so a foreign or cut piece cannot match.
        return std::string(300 + t * 37 + piece * 19, static_cast<char>('a' + t));
    };
    // Builds by hand what the threads' format string must yield; change the two together.
    auto expected = [&](int t, int i) {
        return "thread " + std::to_string(t) + " message " + std::to_string(i) + " " + pad(t, 0) +
               " " + std::to_string(i * 7) + " " + pad(t, 1) + " " + std::to_string(-i) + " " +
               pad(t, 2) + "\n";
    };
    DebugCapture capture;
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &pad, &waiting] {
            // Built before the countdown, so that after it the threads do nothing but trace.
            const std::string first = pad(t, 0), second = pad(t, 1), third = pad(t, 2);
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i)
                DebugTraceMMgr("thread %d message %d %s %d %s %d %s\n", t, i, first.c_str(), i * 7,
                               second.c_str(), -i, third.c_str());
        });
    for (auto& t : threads) t.join();
    ASSERT_FALSE(capture.Overflowed());
    Lines messages = capture.Messages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kEach));
    // Threads may interleave in any order, but each one's messages must come in sequence. With the
    // total checked above, this also rules out lost and repeated ones.
    int next[kThreads] = {};
    for (const std::string& m : messages) {
        // Index 7 is the digit after "thread ", which is enough while there are at most ten
        // threads.
        int t = m.size() > 7 ? m[7] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < kThreads) << m.substr(0, 80);
        ASSERT_EQ(m, expected(t, next[t])) << "mixed or out of order";
        ++next[t];
    }
}

TEST(DebugTrace, TracingTakesNoPoolBlock) {
    // The freed probe is the block the next 8-byte request should get; a trace that took and kept
    // it would change that address.
    void* probe = operator new(8);
    operator delete(probe);
    DebugCapture capture;
    DebugTraceMMgr("%s %d %g\n", "no allocation", 1, 2.5);
    EXPECT_EQ(operator new(8), probe);
}
