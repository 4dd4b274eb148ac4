// module_life.h - how the module's life ends: unloaded by FreeLibrary, or
// going down with the process.
//
// At process exit (ExitProcess, or main returning) every other thread is
// already gone, a lock one of them held is never released, and a library
// this module loaded after its own start (dbghelp) may already have been
// detached. Clean-up then frees nothing and ends no session: the process
// gives everything back. Only FreeLibrary gets the full clean-up. No wait
// for another thread is unbounded from then on (spin.h): the steps that
// went without are counted here.
#ifndef KORVANE_MODULE_LIFE_H
#define KORVANE_MODULE_LIFE_H

#include <stdint.h>

namespace korvane::module {

// Called by the entry routine at process detach, before the run-time
// library's exit list runs: `processExit` is true when the process is ending
// (DllMain's reserved argument is not null), false for FreeLibrary.
void NoteDetach(bool processExit);

// True once the process has begun to end: from the moment the loader starts
// detaching modules at ExitProcess (the other threads already ended), which
// is before a client module that imports this one is detached, or once the
// detach said so.
bool ProcessEnding();

// A step done without because a lock or a run-once work stayed held at exit
// (a drain, a release, a record, a message); how many so far.
void CountSkipped();
uint32_t SkippedSteps();

}  // namespace korvane::module

#endif  // KORVANE_MODULE_LIFE_H
