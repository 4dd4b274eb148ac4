// tracker_lock.cpp - the tracker's lock, its one-time set-up, and the claim.
#include "tracker/tracker_state.h"

namespace korvane::tracker {
namespace {

// Serialises access to the tracker with a lock set up on first use, and hands the registry to one
// claimant at a time through a busy flag. Each entry passes through the set-up check first, and
// the flag is read and changed only with the lock held.
constexpr uint32_t kNotSetUp = 0;
constexpr uint32_t kSettingUp = 1;
constexpr uint32_t kReady = 2;

TrackerState processTracker;

void SetUpOnce(TrackerLock& lock) {
    if (__atomic_load_n(&lock.nSetUpState, __ATOMIC_ACQUIRE) == kReady) return;
    uint32_t expected = kNotSetUp;
    // Of several threads arriving together, one wins the change from 0 to 1 and initialises; the
    // rest yield below until it is ready.
    if (__atomic_compare_exchange_n(&lock.nSetUpState, &expected, kSettingUp, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        os::InitializeLock(lock.lock);
        // Pairs with the acquire loads, so whoever reads kReady also sees the initialised lock.
        __atomic_store_n(&lock.nSetUpState, kReady, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&lock.nSetUpState, __ATOMIC_ACQUIRE) != kReady) os::YieldTimeSlice();
}

}  // namespace

TrackerState& ProcessTracker() { return processTracker; }

void EnterTracker(TrackerLock& lock) {
    SetUpOnce(lock);
    os::EnterLock(lock.lock);
}

void LeaveTracker(TrackerLock& lock) { os::LeaveLock(lock.lock); }

bool ClaimRegistry(TrackerState& state) {
    EnterTracker(state.trackerLock);
    if (state.trackerLock.bBusy || state.pRegistry == nullptr) {
        LeaveTracker(state.trackerLock);
        return false;
    }
    state.trackerLock.bBusy = true;
    // The lock stays held on success, and the caller must leave it.
    return true;
}

void EndClaim(TrackerState& state) {
    EnterTracker(state.trackerLock);
    state.trackerLock.bBusy = false;
    LeaveTracker(state.trackerLock);
}

}  // namespace korvane::tracker
