// module_life.cpp - see module_life.h.
#include "module/module_life.h"

#include "module/platform.h"

namespace korvane::module {

namespace {
bool processEnding = false;  // written once, by the thread that runs the detach
uint32_t skippedSteps = 0;
}  // namespace

void NoteDetach(bool processExit) { processEnding = processExit; }
bool ProcessEnding() { return processEnding || os::LoaderShuttingDown(); }

void CountSkipped() { __atomic_add_fetch(&skippedSteps, 1u, __ATOMIC_RELAXED); }
uint32_t SkippedSteps() { return __atomic_load_n(&skippedSteps, __ATOMIC_RELAXED); }

}  // namespace korvane::module
