// debug_trace.cpp - DebugTraceMMgr, and the library's own lines on the same channel.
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

using Formatter = void (*)(char*, uint32_t, const char*, va_list);

void FormatAndSend(Formatter formatter, const char* format, va_list arguments) {
    if (!spin::AcquireSpinLock(traceLock))
        return;  // at exit, held by an ended thread: the message is lost
    formatter(traceBuffer, kTraceBufferBytes, format, arguments);
    os::DebugOutput(traceBuffer);
    spin::ReleaseSpinLock(traceLock);
}

}  // namespace

void LibraryTrace(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    FormatAndSend(os::FormatBoundedCLocale, format, arguments);
    va_end(arguments);
}

}  // namespace korvane::trace

void DebugTraceMMgr(const char* format, ...) {
    using namespace korvane;
    va_list arguments;
    va_start(arguments, format);
    trace::FormatAndSend(os::FormatBounded, format, arguments);
    va_end(arguments);
}
