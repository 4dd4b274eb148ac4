// module_entry.cpp - the DLL's entry routine. Loading runs no constructor of
// the library's own: all process-wide state is constant-initialised static
// data, and everything else is created on first use.
//
// Thread attach and detach calls still arrive: Windows refuses
// DisableThreadLibraryCalls for a module with static TLS, which this one
// has (the owner flag). They do nothing.
#include "module/module_life.h"
#include "module/platform.h"
#include "pool/block_checks.h"

namespace {
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;
}

// MinGW's start-up code calls this before it runs the module's exit list, so
// the exit routines know how the module is leaving.
extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved) {
    if (reason == kProcessAttach) {
        korvane::os::DisableThreadNotifications(module);
        korvane::os::LoaderShuttingDown();  // looked up now, not by a thread that waits
        korvane::pool::hooks::OnLoad();
    }
    if (reason == kProcessDetach) {
        korvane::module::NoteDetach(reserved != nullptr);
        korvane::pool::hooks::OnUnload();
    }
    return 1;
}
