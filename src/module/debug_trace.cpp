// debug_trace.cpp - DebugTraceMMgr.
#include "module/debug_trace.h"

#include <stdarg.h>

#include "Korvane.h"
#include "module/platform.h"

namespace korvane::trace {
namespace {

char traceBuffer[kTraceBufferBytes];
volatile uint32_t traceLock = 0;

// A spin lock rather than a critical section: it is ready at load without
// any set-up, and a message is held only for one format and one send.
void AcquireTraceLock() {
    while (os::AtomicExchange(&traceLock, 1) != 0) os::YieldTimeSlice();
}

void ReleaseTraceLock() { __atomic_store_n(&traceLock, 0u, __ATOMIC_RELEASE); }

}  // namespace
}  // namespace korvane::trace

void DebugTraceMMgr(const char* format, ...) {
    using namespace korvane;
    va_list arguments;
    va_start(arguments, format);
    trace::AcquireTraceLock();
    os::FormatBounded(trace::traceBuffer, trace::kTraceBufferBytes, format, arguments);
    os::DebugOutput(trace::traceBuffer);
    trace::ReleaseTraceLock();
    va_end(arguments);
}
