// process_engine.cpp - GetSymEngine: the process-wide engine, opened on
// first use and closed through the run-time library's exit list when the
// library is freed. At process exit the session is left to the process
// (module_life.h): dbghelp may already be detached by then.
//
// The module runs no static constructors, so the engine lives in raw static
// storage and is constructed in place by the first call. The making runs
// once: every other caller waits until it is done, and only then is the
// engine handed out, so no thread sees a half-made one. Inside the module
// loader nothing is waited for and no library loaded (debug_help.h): while
// the engine is not made, and dbghelp not bound or the engine being made by
// another thread, that call gets a stand-in without a session, whose
// lookups give "?" (and what the modules' own DWARF gives); a later call
// outside the loader makes the real one.
#include <new>

#include "Korvane.h"
#include "module/compiler.h"
#include "module/module_life.h"
#include "module/platform.h"
#include "symbols/debug_help.h"
#include "symbols/handler_lock.h"

namespace {

alignas(CSymEngine) unsigned char engineStorage[sizeof(CSymEngine)];
// Zero-filled: an engine whose hProcess is null. Never constructed or
// destroyed.
alignas(CSymEngine) unsigned char standInStorage[sizeof(CSymEngine)];

enum : uint32_t { kNotMade, kMaking, kMade };
uint32_t engineState = kNotMade;

CSymEngine& ProcessEngine() { return *reinterpret_cast<CSymEngine*>(engineStorage); }
CSymEngine& StandIn() { return *reinterpret_cast<CSymEngine*>(standInStorage); }

// Registered also when opening failed; the destructor ends the session only
// when there is one.
void CloseProcessEngine() {
    if (korvane::module::ProcessEnding()) return;
    ProcessEngine().~CSymEngine();
}

KORVANE_NOINLINE CSymEngine& MakeProcessEngine() {
    using korvane::os::InsideLoader;
    if (InsideLoader() && !korvane::debug_help::Bound()) return StandIn();
    // Held across the making (the engine's own guard takes it once more), so
    // that the checked build's lock, tried once inside the loader, is either
    // had for the whole of it or not at all: no engine is made without its
    // session for want of it.
    korvane::symbols::HandlerGuard serialised;
    if (!serialised.Held()) return StandIn();
    uint32_t expected = kNotMade;
    if (__atomic_compare_exchange_n(&engineState, &expected, kMaking, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE)) {
        new (engineStorage) CSymEngine;
        korvane::os::RegisterExitRoutine(&CloseProcessEngine);
        __atomic_store_n(&engineState, kMade, __ATOMIC_RELEASE);
        return ProcessEngine();
    }
    while (__atomic_load_n(&engineState, __ATOMIC_ACQUIRE) != kMade) {
        if (InsideLoader()) return StandIn();
        korvane::os::YieldTimeSlice();
    }
    return ProcessEngine();
}

}  // namespace

CSymEngine& GetSymEngine() {
    if (KORVANE_LIKELY(__atomic_load_n(&engineState, __ATOMIC_ACQUIRE) == kMade))
        return ProcessEngine();
    return MakeProcessEngine();
}
