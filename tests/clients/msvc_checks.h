// msvc_checks.h - the check groups of the MSVC-ABI client and the little
// text handling they share. Each group returns 0, or the number of its first
// failed check, which becomes the program's exit code.
#ifndef KORVANE_MSVC_CHECKS_H
#define KORVANE_MSVC_CHECKS_H

#include "Korvane.h"

// No <new> without a C run-time: the placement form is ours.
inline void* operator new(size_t, void* place) noexcept { return place; }

namespace msvc_client {

// Exports read as data: the size table, the primes, the client word (1-9).
unsigned int CheckExportedData();
// The four operators: pool blocks, LIFO reuse, large requests (10-29).
unsigned int CheckOperators();
// A second thread is served by the heap, before and after it calls
// DisableFastMemAlloc, while the owner keeps the pool (30-39).
unsigned int CheckOtherThread();
// Gives back the blocks that the pool report is to see as in use.
void ReleaseHeldBlocks();

// The process-wide engine resolves Korvane's code and, from the PDB, ours (40-49).
unsigned int CheckProcessEngine();
// Both capture forms; SymAccessTest leaves the engine working (50-69).
unsigned int CheckCurrentPointCapture();
unsigned int CheckExceptionCapture();
unsigned int CheckSymAccessTest();
// An engine of our own, constructed in place (90-99). Run it last: its
// cleanup ends the process handle's only symbol-handler session.
unsigned int CheckOwnEngine();

// Blocks registered from two call sites, reported, released (80-89).
unsigned int CheckTracker();

bool SameText(const char* a, const char* b);
bool EndsWith(const char* text, const char* tail);

}  // namespace msvc_client

#endif
