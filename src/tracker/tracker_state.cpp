// tracker_state.cpp - the process-wide tracker, its lock with the one-time
// set-up, and the claim (declared in tracker_state.h).
#include "tracker/tracker_state.h"

#include "module/spin.h"

namespace korvane::tracker {
namespace {

TrackerState processTracker;

// False only at exit, when a thread that ExitProcess ended was setting the
// lock up: the tracker call is then dropped.
bool SetUpOnce(TrackerLock& lock) {
    if (!spin::BeginOnce(lock.nSetUpState)) return spin::OnceDone(lock.nSetUpState);
    os::InitializeLock(lock.aLock);
    spin::EndOnce(lock.nSetUpState);
    return true;
}

}  // namespace

TrackerState& ProcessTracker() { return processTracker; }

void EnterTracker(TrackerLock& lock) {
    SetUpOnce(lock);
    os::EnterLock(lock.aLock);
}

void LeaveTracker(TrackerLock& lock) { os::LeaveLock(lock.aLock); }

bool TakeBusyFlag(TrackerLock& lock) {
    if (!SetUpOnce(lock)) return false;
    os::EnterLock(lock.aLock);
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
    if (!TakeBusyFlag(state.aTrackerLock)) return false;
    if (state.pRegistry != nullptr) return true;
    DropBusyFlag(state.aTrackerLock);
    return false;
}

void EndClaim(TrackerState& state) {
    EnterTracker(state.aTrackerLock);
    DropBusyFlag(state.aTrackerLock);
}

}  // namespace korvane::tracker
