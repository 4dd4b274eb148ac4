// debug_trace.h - the library's printf-style trace to the debugger output.
//
// DebugTraceMMgr (declared in Korvane.h) formats into one static buffer of
// 24,000 bytes and sends it with one debugger-output call, exactly as
// formatted: no line end, prefix or level is added. Longer messages are cut
// to the buffer's 23,999 characters. Callers on several threads are
// serialised around format-and-send by a spin lock that needs no
// constructor, so each message goes out whole and unmixed. Nothing is
// allocated.
#ifndef KORVANE_DEBUG_TRACE_H
#define KORVANE_DEBUG_TRACE_H

#include <stdint.h>

namespace korvane::trace {

constexpr uint32_t kTraceBufferBytes = 24000;

}  // namespace korvane::trace

#endif  // KORVANE_DEBUG_TRACE_H
