// spin_lock.h - the checked build's side tables' lock: one word, taken by
// exchange, the time slice given up while another thread holds it. Held
// only around table updates, never around a report or a heap call.
#ifndef KORVANE_CHECKED_SPIN_LOCK_H
#define KORVANE_CHECKED_SPIN_LOCK_H

#include <stdint.h>

#include "module/platform.h"

namespace korvane::pool::checked {

struct SpinLock {
    volatile uint32_t nHeld;
};

inline void Lock(SpinLock& lock) {
    while (os::AtomicExchange(&lock.nHeld, 1) != 0) os::YieldTimeSlice();
}
inline bool TryLock(SpinLock& lock) { return os::AtomicExchange(&lock.nHeld, 1) == 0; }
inline void Unlock(SpinLock& lock) { __atomic_store_n(&lock.nHeld, 0u, __ATOMIC_RELEASE); }

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_SPIN_LOCK_H
