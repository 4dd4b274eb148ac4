// spin.h - the two synchronisation shapes the library uses where nothing
// may be set up at load: a spin lock and a run-once guard. Both are one
// 32-bit word that is zero at load, and wait by yielding the time slice.
#ifndef KORVANE_SPIN_H
#define KORVANE_SPIN_H

#include <stdint.h>

#include "module/platform.h"

namespace korvane::spin {

// 0 free, 1 held.
inline void AcquireSpinLock(volatile uint32_t& word) {
    while (os::AtomicExchange(&word, 1) != 0) os::YieldTimeSlice();
}

inline void ReleaseSpinLock(volatile uint32_t& word) { __atomic_store_n(&word, 0u, __ATOMIC_RELEASE); }

// A run-once guard: 0 not run, 1 running, 2 done.
constexpr uint32_t kOnceDone = 2;

// True for exactly one caller, which runs the work and then calls EndOnce.
// Every other caller gets false once the work is done, waiting until then.
inline bool BeginOnce(uint32_t& guard) {
    if (__atomic_load_n(&guard, __ATOMIC_ACQUIRE) == kOnceDone) return false;
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&guard, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    while (__atomic_load_n(&guard, __ATOMIC_ACQUIRE) != kOnceDone) os::YieldTimeSlice();
    return false;
}

inline void EndOnce(uint32_t& guard) { __atomic_store_n(&guard, kOnceDone, __ATOMIC_RELEASE); }

}  // namespace korvane::spin

#endif  // KORVANE_SPIN_H
