// The trace asks nothing of the pool or the heap: it formats into its own
// buffer. Linked with the library itself, so that this program's operators
// and the platform layer's heap counter see every request it makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "Korvane.h"
#include "module/platform.h"
#include "support/debug_capture.h"

namespace {
volatile unsigned operatorRequests = 0;
}

// The program's own operators: the library's code reaches these for any
// new or delete it makes (the DLL's exported ones are not linked here).
void* operator new(size_t bytes) {
    ++operatorRequests;
    return malloc(bytes ? bytes : 1);
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void operator delete(void* p) noexcept {
    ++operatorRequests;
    free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using korvane::test::DebugCapture;

TEST(TraceAllocation, ATraceMakesNoPoolOrHeapRequest) {
    DebugCapture capture;
    const std::string longText(20000, 'q');
    const unsigned operatorsBefore = operatorRequests;
    const uint32_t heapBefore = korvane::os::HeapRequestCount();
    DebugTraceMMgr("%s %d %g %s\n", "no allocation", 1, 2.5, longText.c_str());
    DebugTraceMMgr("%d%%\n", -7);
    EXPECT_EQ(operatorRequests - operatorsBefore, 0u) << "operator new or delete";
    EXPECT_EQ(korvane::os::HeapRequestCount() - heapBefore, 0u) << "the C run-time heap";
    EXPECT_EQ(capture.Messages().size(), 2u);
}

TEST(TraceAllocation, TheMessageArrivesWholeWhileTheHeapRefuses) {
    DebugCapture capture;
    const std::string longText(23000, 'r');
    korvane::os::FailHeap(true);
    DebugTraceMMgr("start %s %d end\n", longText.c_str(), 42);
    korvane::os::FailHeap(false);
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "start " + longText + " 42 end\n");
}

}  // namespace
