// process_engine.cpp - GetSymEngine: the process-wide engine, opened on
// first use and closed through the run-time library's exit list when the
// library is freed. At process exit the session is left to the process
// (module_life.h): dbghelp may already be detached by then.
//
// The module runs no static constructors, so the engine lives in raw static
// storage and is constructed in place by the first call.
#include <new>

#include "Korvane.h"
#include "module/module_life.h"
#include "module/platform.h"

namespace {

alignas(CSymEngine) unsigned char engineStorage[sizeof(CSymEngine)];
bool engineCreated = false;

CSymEngine& ProcessEngine() { return *reinterpret_cast<CSymEngine*>(engineStorage); }

// Registered also when opening failed; the destructor ends the session only
// when there is one.
void CloseProcessEngine() {
    if (korvane::module::ProcessEnding()) return;
    ProcessEngine().~CSymEngine();
}

}  // namespace

CSymEngine& GetSymEngine() {
    if (engineCreated) return ProcessEngine();
    engineCreated = true;
    new (engineStorage) CSymEngine;
    korvane::os::RegisterExitRoutine(&CloseProcessEngine);
    return ProcessEngine();
}
