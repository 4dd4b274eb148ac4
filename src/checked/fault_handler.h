// fault_handler.h - the checked DLL's vectored exception handler, installed
// at load: it looks at every access violation, and explains the ones whose
// address lies in the library's own memory - a guarded block's pages (its
// no-access neighbour, or the block itself once released) and the pool's
// reservation where it is not committed - in one of these forms:
//   korvane: invalid write at ADDR: K bytes past the end of the N-byte block at BLOCK
//   korvane: invalid read at ADDR: K bytes into the N-byte block at BLOCK, released
//   korvane: invalid write at ADDR: K bytes past the end of the N-byte block at BLOCK, in
//   uncommitted pool memory korvane: invalid write at ADDR: K bytes before the start of the N-byte
//   block at BLOCK
// ("read" or "write" from the exception; ", released" for a released block;
// in the pool, BLOCK is the nearest live block below the address), followed
// by the faulting thread's stack (with the caller of a faulting function
// that has no frame, leaf_caller.h) and the block's story (misuse_report.h's
// ReportFault). The exception then goes on to the program's own handlers:
// an unhandled one ends the process as it would have anyway. Other access
// violations get no word.
//
// It runs on the faulting thread, whatever that thread holds: it allocates
// nothing, takes no lock that it waits for, and reads the tables it needs
// without their locks. A fault inside its own report is passed on at once.
#ifndef KORVANE_CHECKED_FAULT_HANDLER_H
#define KORVANE_CHECKED_FAULT_HANDLER_H

namespace korvane::pool::checked {

void InstallFaultHandler();
// At unload: a handler left behind would be called in an unmapped image.
void RemoveFaultHandler();

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_FAULT_HANDLER_H
