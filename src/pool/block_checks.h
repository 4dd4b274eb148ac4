// block_checks.h - the named points at which the checked build watches the
// pool's blocks. In the release build every hook is an empty inline function
// (or a constant "all is well") and compiles to nothing; with KORVANE_CHECKED
// they are calls into src/checked/, which keeps an exact state per block
// (free, live, deferred) beside the pool and reports misuse.
//
// Where each hook sits:
//   AttachStates      ReservePool, once the range is reserved: the state table
//                     for the pool; false treats the reservation as refused
//   PrepareSlab       RefillClass, after the slab's commit: commits its states;
//                     false makes the refill fail with nothing changed
//   OnSlabCarved      RefillClass, after carving: marks the blocks free and
//                     fills them
//   OnTake            every pop from a class list, after the pop: checks the
//                     new head and the block's fill, marks it live, fills it
//                     (the request's bytes and the guard behind them)
//   AdmitRelease      owner release, before the push: false ignores the call
//   AdmitDeferred     other threads' release, under the deferred lock; what
//                     it found is reported by ReportDeferred after the lock
//   OnDrained, DeferredLinkIsSound, RecoverDeferred, ReportDrain  the drain
//   ListWalk          the utilisation report's walk of a class list
//   ForgetPool        a pool state record is about to go (tests own pools)
//   HeapRequest       every heap request of the allocator: the bytes asked
//                     of the heap (the checked build adds a guard)
//   PoolRequest       operator new, before the pool: the size the pool is
//                     asked for (the checked build adds one byte of slack
//                     to a block it records, so that none fills its class
//                     exactly)
//   GuardDue, NewGuarded  operator new, first: whether this block may be
//                     a guarded one (a countdown), then the guarded block
//                     itself, or null to serve it as usual
//   OnHandedOut       operator new, with the block it hands out (pool or
//                     heap, any thread; null when refused): its record, and
//                     the guard behind the requested bytes
//   OnReleasing       operator delete, before the release: the guard is
//                     checked and the record told of the release; false
//                     when the release is not to go on (a heap block kept
//                     in the quarantine, or refused)
//   OnLoad            the module's process attach: the settings
//   OnUnload          the module's process detach
#ifndef KORVANE_BLOCK_CHECKS_H
#define KORVANE_BLOCK_CHECKS_H

#include <stdint.h>

#include "pool/fast_mem_pool.h"

namespace korvane::pool::hooks {

#ifdef KORVANE_CHECKED

// What a release on another thread found, kept until the deferred lock is
// released (nothing is reported while it is held).
struct DeferVerdict {
    const FastMemPool* pPool;
    void* pBlock;
    uint32_t nKind;  // a hooks::Refusal (hot_checks.h), tied to it in block_checks.cpp
    static constexpr uint32_t kAdmitted = 0;
    bool Admitted() const { return nKind == kAdmitted; }
};

struct DrainFindings {
    const FastMemPool* pPool;
    void* pCutBlock;  // null: the deferred list was sound
    void* pBadLink;
    uint32_t nRecovered;
};

bool AttachStates(FastMemPool& pool, char* base);
bool PrepareSlab(FastMemPool& pool, char* slab);
void OnSlabCarved(FastMemPool& pool, uint32_t sizeClass, char* slab);
// OnTake and AdmitRelease are inline (checked/hot_checks.h): they
// sit on every pop and every owner release.
DeferVerdict AdmitDeferred(FastMemPool& pool, void* block);
void ReportDeferred(const DeferVerdict& verdict);
void OnDrained(FastMemPool& pool, void* block);
bool DeferredLinkIsSound(FastMemPool& pool, void* block, void* next, DrainFindings& findings);
void RecoverDeferred(FastMemPool& pool, DrainFindings& findings);
void ReportDrain(const DrainFindings& findings);
void ForgetPool(FastMemPool& pool);
// HeapRequest, PoolRequest, GuardDue, NewGuarded, OnHandedOut and
// OnReleasing are inline too (hot_checks.h).
void OnLoad();
void OnUnload();

// Follows a class list for a reader: stops at a link that is not a free
// block of the class, and after as many steps as the class has blocks.
class ListWalk {
public:
    ListWalk(const FastMemPool& pool, uint32_t sizeClass);
    bool Admits(const void* block);

private:
    const FastMemPool* pPool;
    uint32_t nSizeClass;
    uint32_t nStepsLeft;
};

#else

struct DeferVerdict {
    bool Admitted() const { return true; }
};
struct DrainFindings {};

inline bool AttachStates(FastMemPool&, char*) { return true; }
inline bool PrepareSlab(FastMemPool&, char*) { return true; }
inline void OnSlabCarved(FastMemPool&, uint32_t, char*) {}
inline void OnTake(FastMemPool&, void*&, void*, uint32_t) {}
inline bool AdmitRelease(FastMemPool&, void*) { return true; }
inline DeferVerdict AdmitDeferred(FastMemPool&, void*) { return DeferVerdict(); }
inline void ReportDeferred(const DeferVerdict&) {}
inline void OnDrained(FastMemPool&, void*) {}
inline bool DeferredLinkIsSound(FastMemPool&, void*, void*, DrainFindings&) { return true; }
inline void RecoverDeferred(FastMemPool&, DrainFindings&) {}
inline void ReportDrain(const DrainFindings&) {}
inline void ForgetPool(FastMemPool&) {}
inline uint32_t HeapRequest(uint32_t size) { return size; }
inline uint32_t PoolRequest(uint32_t size) { return size; }
inline bool GuardDue() { return false; }
inline void* NewGuarded(uint32_t, const void*) { return nullptr; }
inline void OnHandedOut(void*, uint32_t) {}
inline bool OnReleasing(void*) { return true; }
inline void OnLoad() {}
inline void OnUnload() {}

class ListWalk {
public:
    ListWalk(const FastMemPool&, uint32_t) {}
    bool Admits(const void*) { return true; }
};

#endif

}  // namespace korvane::pool::hooks

#ifdef KORVANE_CHECKED
#include "checked/hot_checks.h"
#endif

#endif  // KORVANE_BLOCK_CHECKS_H
