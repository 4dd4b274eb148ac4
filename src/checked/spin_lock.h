// spin_lock.h - the checked build's side tables' lock: one word, taken by
// exchange, the time slice given up while another thread holds it. Held
// only around table updates, never around a report or a heap call. At exit
// it is never waited for without bound (module/spin.h): Lock is then false
// when a thread that ExitProcess ended held it, and the caller skips its
// step (a record, a release) and leaves the block as it is.
#ifndef KORVANE_CHECKED_SPIN_LOCK_H
#define KORVANE_CHECKED_SPIN_LOCK_H

#include <stdint.h>

#include "module/spin.h"

namespace korvane::pool::checked {

struct SpinLock {
    volatile uint32_t nHeld;
};

[[nodiscard]] inline bool Lock(SpinLock& lock) { return spin::AcquireSpinLock(lock.nHeld); }
inline bool TryLock(SpinLock& lock) { return spin::TryAcquireSpinLock(lock.nHeld); }
inline void Unlock(SpinLock& lock) { spin::ReleaseSpinLock(lock.nHeld); }

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_SPIN_LOCK_H
