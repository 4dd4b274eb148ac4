// module_life.cpp - see module_life.h.
#include "module/module_life.h"

namespace korvane::module {

namespace {
bool processEnding = false;  // written once, by the thread that runs the detach
}

void NoteDetach(bool processExit) { processEnding = processExit; }
bool ProcessEnding() { return processEnding; }

}  // namespace korvane::module
