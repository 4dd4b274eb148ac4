// debug_trace.h - the library's printf-style trace to the debugger output.
//
// DebugTraceMMgr (declared in Korvane.h) formats into one static buffer of
// 24,000 bytes and sends it with one debugger-output call, exactly as
// formatted: no line end, prefix or level is added. Longer messages are cut
// to the buffer's 23,999 characters. Callers on several threads are
// serialised around format-and-send by a spin lock that needs no
// constructor, so each message goes out whole and unmixed. Nothing is
// allocated.
//
// A client's format is formatted as the client's locale has it (its %g may
// print "3,5"); the library's own report lines go through LibraryTrace, the
// same buffer, lock and single send, with numbers always in the C locale's
// form, so that whatever reads the reports sees one form.
#ifndef KORVANE_DEBUG_TRACE_H
#define KORVANE_DEBUG_TRACE_H

#include <stdint.h>

namespace korvane::trace {

constexpr uint32_t kTraceBufferBytes = 24000;

// DebugTraceMMgr for the library's own lines: numbers as in the C locale.
void LibraryTrace(const char* format, ...);

}  // namespace korvane::trace

#endif  // KORVANE_DEBUG_TRACE_H
