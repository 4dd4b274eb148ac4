// leak_report.h - the checked DLL's report of the blocks still live when
// the module is unloaded (at process exit: after the program's static
// destructors, inside the module's detach, with the loader lock held).
//
// The forms (numbers plain unsigned decimals; each one line ending in "\n"):
//   korvane: skipped at exit: N steps whose lock a thread that ended with the process still held
//   (drains, releases and records done without) korvane: leaks: N blocks, B bytes, G call stacks
//   korvane: leak K of G: N blocks, B bytes, allocation numbers A to Z, thread T
//   korvane: leak K of G: 1 blocks, B bytes, allocation number A, thread T     (a group of one)
//       FILE(LINE): FUNCTION                  one a frame, innermost first
//       data at 0xADDRESS: HH HH ...  TEXT    the group's first block
//   korvane: no leaks
//   korvane: N blocks, B bytes held by the run-time library, not listed
//   korvane: unrecorded blocks: N (memory for their records was refused)
//   korvane: heap blocks not listed: their records were held by a thread that ended with the
//   process korvane: frames not resolved: another thread held the symbol handler
// A group is what prints the same: one thread and the same frame lines
// (file, line and function), however many stacks of return addresses give
// them (a loop unrolled into two calls, two `new`s in one statement); the
// largest total first. Each distinct frame address is looked up once.
#ifndef KORVANE_CHECKED_LEAK_REPORT_H
#define KORVANE_CHECKED_LEAK_REPORT_H

#include <stdint.h>

namespace korvane::pool::checked {

void WriteLeakReport();

// KORVANE_BREAK_ON_ALLOC: the number is being handed out.
//   korvane: allocation number N (S bytes)
// then the stack, then a breakpoint when a debugger is attached.
void ReportBreakNumber(uint32_t number, uint32_t size);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_LEAK_REPORT_H
