// module_entry.cpp - the DLL's entry routine. Loading runs no constructor of
// the library's own: all process-wide state is constant-initialised static
// data, and everything else is created on first use.
//
// Thread detach matters: when the pool's owner thread ends, its deferred
// blocks go back and the pool waits for the next owner. (Windows would
// refuse DisableThreadLibraryCalls anyway, for a module with static TLS.)
#include "module/module_life.h"
#include "module/platform.h"
#include "pool/block_checks.h"
#include "pool/process_pool.h"

namespace {
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;
constexpr unsigned long kThreadDetach = 3;
}  // namespace

// MinGW's start-up code calls this before it runs the module's exit list, so
// the exit routines know how the module is leaving.
extern "C" int __stdcall DllMain(void*, unsigned long reason, void* reserved) {
    if (reason == kProcessAttach) {
        korvane::os::LoaderShuttingDown();  // looked up now, not by a thread that waits
        korvane::pool::hooks::OnLoad();
    }
    if (reason == kThreadDetach) korvane::pool::LeaveIfOwner();
    if (reason == kProcessDetach) {
        korvane::module::NoteDetach(reserved != nullptr);
        korvane::pool::hooks::OnUnload();
    }
    return 1;
}
