// debug_trace.cpp - DebugTraceMMgr.
#include "module/debug_trace.h"

#include <stdarg.h>

#include "Korvane.h"
#include "module/platform.h"
#include "module/spin.h"

namespace korvane::trace {
namespace {

char traceBuffer[kTraceBufferBytes];
// A spin lock rather than a critical section: it is ready at load without
// any set-up, and a message is held only for one format and one send.
volatile uint32_t traceLock = 0;

}  // namespace
}  // namespace korvane::trace

void DebugTraceMMgr(const char* format, ...) {
    using namespace korvane;
    va_list arguments;
    va_start(arguments, format);
    spin::AcquireSpinLock(trace::traceLock);
    os::FormatBounded(trace::traceBuffer, trace::kTraceBufferBytes, format, arguments);
    os::DebugOutput(trace::traceBuffer);
    spin::ReleaseSpinLock(trace::traceLock);
    va_end(arguments);
}
