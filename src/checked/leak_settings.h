// leak_settings.h - the checked DLL's settings, read once from the process
// environment at load (the README lists them with their defaults):
//   KORVANE_LEAKS=0          no records and no leak report (default 1)
//   KORVANE_STACK_FRAMES=N   frames kept per allocation, 1 to 64 (default 16)
//   KORVANE_BREAK_ON_ALLOC=N report allocation number N with its stack and,
//                            under a debugger, break there (default none)
//   KORVANE_REPORT_FILE=PATH append every message to PATH as well (default none)
//   KORVANE_QUARANTINE_BYTES=N  released heap blocks kept back from `free`,
//                            up to N bytes in all (default 16 MiB; 0: none)
//   KORVANE_REPORT_ALL=1     every misuse report in full, repeats too (default 0)
//   KORVANE_BREAK_ON_MISUSE=1  a breakpoint after the first misuse report,
//                            under a debugger (default 0)
//   KORVANE_SUPPRESS=FILE    suppression rules (suppressions.h; default none)
//   KORVANE_SUPPRESS_STATS=1 the suppressions counted per rule at unload
//   KORVANE_WATCH_MALLOC=0   the C run-time heap unwatched (heap_watch.h);
//                            verbose: a line lists what was redirected
// A value that cannot be used gives one line naming the variable and the
// default taken, its control characters (line breaks) shown as \xHH:
//   korvane: KORVANE_X=VALUE is not WHAT; the default D is taken
// and one too long to read whole (1,024 characters or more; for the report
// file, longer than any path), its first 32 characters and its length:
//   korvane: KORVANE_X=START... (N characters) is not WHAT; the default D is taken
// The values are read as UTF-16 and kept in UTF-8.
#ifndef KORVANE_CHECKED_LEAK_SETTINGS_H
#define KORVANE_CHECKED_LEAK_SETTINGS_H

namespace korvane::pool::checked {

void LoadLeakSettings();

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_LEAK_SETTINGS_H
