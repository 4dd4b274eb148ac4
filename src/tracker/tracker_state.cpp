// tracker_state.cpp - the process-wide tracker, its lock with the one-time
// set-up, and the claim (declared in tracker_state.h).
#include "tracker/tracker_state.h"

#include "module/spin.h"

namespace korvane::tracker {
namespace {

// Controls who may touch the tracker's maps: a lock covers short steps, and a busy flag keeps
// ownership while the lock is released. Claiming builds on taking the flag, and ending a claim
// re-enters the lock before dropping it.
TrackerState processTracker;

// False only at exit, when a thread that ExitProcess ended was setting the
// lock up: the tracker call is then dropped.
bool SetUpOnce(TrackerLock& lock) {
    if (!spin::BeginOnce(lock.nSetUpState)) return spin::OnceDone(lock.nSetUpState);
    os::InitializeLock(lock.lock);
    spin::EndOnce(lock.nSetUpState);
    return true;
}

}  // namespace

TrackerState& ProcessTracker() { return processTracker; }

void EnterTracker(TrackerLock& lock) {
    SetUpOnce(lock);
    os::EnterLock(lock.lock);
}

void LeaveTracker(TrackerLock& lock) { os::LeaveLock(lock.lock); }

bool TakeBusyFlag(TrackerLock& lock) {
    if (!SetUpOnce(lock)) return false;
    os::EnterLock(lock.lock);
    if (lock.bBusy) {
        LeaveTracker(lock);
        return false;
    }
    lock.bBusy = true;
    return true;
}

void DropBusyFlag(TrackerLock& lock) {
    lock.bBusy = false;
    LeaveTracker(lock);
}

bool ClaimRegistry(TrackerState& state) {
    if (!TakeBusyFlag(state.trackerLock)) return false;
    if (state.pRegistry != nullptr) return true;
    DropBusyFlag(state.trackerLock);
    return false;
}

void EndClaim(TrackerState& state) {
    EnterTracker(state.trackerLock);
    DropBusyFlag(state.trackerLock);
}

}  // namespace korvane::tracker
