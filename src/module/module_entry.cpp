// module_entry.cpp - the DLL's entry routine. Loading runs no constructor of
// the library's own: all process-wide state is constant-initialised static
// data, and everything else is created on first use.
#include "module/platform.h"
#include "pool/block_checks.h"

namespace {
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;
}

extern "C" int __stdcall DllMain(void* module, unsigned long reason, void*) {
    if (reason == kProcessAttach) korvane::os::DisableThreadNotifications(module);
    if (reason == kProcessDetach) korvane::pool::checks::OnUnload();
    return 1;
}
