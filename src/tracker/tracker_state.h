// tracker_state.h - the allocation tracker's data model.
//
//   AllocRecord        what the registry holds for one block: the blamed
//                      return address (0 when no frame record was readable)
//                      and the requested size.
//   AllocRegistry      block address -> AllocRecord.
//   FrameVerdictCache  return address -> "lies in client code", for every
//                      address a frame walk has examined, true or false.
//   TrackerLock        one recursive critical section, set up once on first
//                      use without a constructor, and one process-wide busy
//                      flag, tested and changed only under the lock.
//   TrackerState       all of it together: the process has one; tests may
//                      own others.
//
// Whoever sets the busy flag owns the maps until it clears it, and may
// release the lock meanwhile; every tracker call that finds the flag set is
// dropped. The maps exist together or not at all, and an existing registry
// holds at least one record: releasing the last one destroys both.
#ifndef KORVANE_TRACKER_STATE_H
#define KORVANE_TRACKER_STATE_H

#include <stdint.h>

#include "module/platform.h"
#include "tracker/address_map.h"

namespace korvane::tracker {

struct AllocRecord {
    uint32_t nBlamed;
    uint32_t nSize;
};

using AllocRegistry = AddressMap<AllocRecord>;
using FrameVerdictCache = AddressMap<bool>;

constexpr uint32_t kMapSizeHint = 10;

struct TrackerLock {
    uint32_t nSetUpState;  // 0 not set up, 1 being set up, 2 ready
    os::RecursiveLock lock;
    bool bBusy;
};

struct TrackerState {
    TrackerLock trackerLock;
    AllocRegistry* pRegistry;
    FrameVerdictCache* pCache;
};

// The process-wide tracker, constant-initialised (all zero at load).
TrackerState& ProcessTracker();

// Takes the lock, setting it up first when this is its first use; several
// threads arriving first at once set it up exactly once. The entry points
// take it through TakeBusyFlag first, which alone can find, at exit, a
// set-up that an ended thread left half-way.
void EnterTracker(TrackerLock& lock);
void LeaveTracker(TrackerLock& lock);

// Takes the lock and the busy flag; false, with the lock released, when the
// flag was already set and the caller must leave the maps alone, or (at
// exit) when the lock was never set up and is not taken.
bool TakeBusyFlag(TrackerLock& lock);
// With the lock held: clears the busy flag and releases the lock.
void DropBusyFlag(TrackerLock& lock);

// The claim rule for a reader of the registry: true when the caller now
// holds the busy flag and a registry exists (the lock is held as well);
// false, with the lock released, when the flag was set or there is none.
bool ClaimRegistry(TrackerState& state);
// Ends a claim: takes the lock, clears the flag, releases the lock.
void EndClaim(TrackerState& state);

}  // namespace korvane::tracker

#endif  // KORVANE_TRACKER_STATE_H
