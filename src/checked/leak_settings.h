// leak_settings.h - the checked DLL's settings, read once from the process
// environment at load (the README lists them with their defaults):
//   KORVANE_LEAKS=0          no records and no leak report (default 1)
//   KORVANE_STACK_FRAMES=N   frames kept per allocation, 1 to 64 (default 16)
//   KORVANE_BREAK_ON_ALLOC=N report allocation number N with its stack and,
//                            under a debugger, break there (default none)
//   KORVANE_REPORT_FILE=PATH append every message to PATH as well (default none)
//   KORVANE_QUARANTINE_BYTES=N  released heap blocks kept back from `free`,
//                            up to N bytes in all (default 16 MiB; 0: none)
// A value that cannot be used gives one line naming the variable and the
// default taken:
//   korvane: KORVANE_X=VALUE is not WHAT; the default D is taken
#ifndef KORVANE_CHECKED_LEAK_SETTINGS_H
#define KORVANE_CHECKED_LEAK_SETTINGS_H

namespace korvane::pool::checked {

void LoadLeakSettings();

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_LEAK_SETTINGS_H
