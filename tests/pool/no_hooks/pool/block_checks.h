// block_checks.h as the hook-free release DLL sees it (this folder comes
// first on that build's include path): every hook is a macro that leaves
// its call out, arguments and all, and the few types the callers name are
// empty. pool.ReleaseHasNoHookCode compares that DLL's code with
// Korvane.dll's, so a release hook that keeps a body, or a call site whose
// arguments cost code, shows as a difference. A new hook needs its line
// here, or the hook-free DLL does not build.
#ifndef KORVANE_BLOCK_CHECKS_H
#define KORVANE_BLOCK_CHECKS_H

#include <stdint.h>

#include "pool/fast_mem_pool.h"

namespace korvane::pool::hooks {

struct DeferVerdict {
    bool Admitted() const { return true; }
};
struct DrainFindings {};

class ListWalk {
public:
    ListWalk(const FastMemPool&, uint32_t) {}
    static constexpr bool Yes() { return true; }
};

// What the macros below leave in place of a call.
inline void Nothing() {}
constexpr bool Yes() { return true; }
constexpr uint32_t Same(uint32_t size) { return size; }
constexpr bool No() { return false; }
constexpr void* Null() { return nullptr; }

}  // namespace korvane::pool::hooks

#define AttachStates(...) Yes()
#define PrepareSlab(...) Yes()
#define OnSlabCarved(...) Nothing()
#define OnTake(...) Nothing()
#define AdmitRelease(...) Yes()
#define AdmitDeferred(...) DeferVerdict()
#define ReportDeferred(...) Nothing()
#define OnDrained(...) Nothing()
#define DeferredLinkIsSound(...) Yes()
#define RecoverDeferred(...) Nothing()
#define ReportDrain(...) Nothing()
#define ForgetPool(...) Nothing()
#define HeapRequest(size) Same(size)
#define PoolRequest(size) Same(size)
#define GuardDue(...) No()
#define NewGuarded(...) Null()
#define OnHandedOut(...) Nothing()
#define OnReleasing(...) Yes()
#define OnLoad(...) Nothing()
#define OnUnload(...) Nothing()
#define Admits(...) Yes()

#endif  // KORVANE_BLOCK_CHECKS_H
