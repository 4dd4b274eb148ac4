// debug_string.h - reads the text of a debugger-output event.
#ifndef KORVANE_MONITOR_DEBUG_STRING_H
#define KORVANE_MONITOR_DEBUG_STRING_H

#include <windows.h>

#include <string>

namespace korvane::monitor {

// The message of an OUTPUT_DEBUG_STRING_EVENT, read from the debuggee's
// memory, without its terminating zero: narrow text byte for byte, wide
// text as UTF-8.
//
// nDebugStringLength is a WORD, so the system reports a message of 65,535
// characters or more modulo 65,536 (65,535 characters come as length 0).
// When the reported length does not end on a terminating zero, the text is
// followed to its zero and taken whole if the two agree modulo 65,536;
// otherwise the readable part of the reported length is taken as it is.
std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info);

}  // namespace korvane::monitor

#endif
