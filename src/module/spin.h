// spin.h - the two synchronisation shapes the library uses where nothing
// may be set up at load: a spin lock and a run-once guard. Both are one
// 32-bit word that is zero at load, and wait by yielding the time slice.
//
// No wait is unbounded once the process has begun to end
// (module::ProcessEnding): ExitProcess has then ended every other thread
// wherever it was, and a lock one of them held, or a run-once work one of
// them had begun, stays so for good. A wait then gives up after
// kPausesAtExit pauses and its caller does without (a drain, a release, a
// record, a message), counting the step as skipped (module::CountSkipped);
// a spin on Sleep(0) would hang the process at 100% of a core, which
// Windows, unlike for a critical section, does nothing about.
#ifndef KORVANE_SPIN_H
#define KORVANE_SPIN_H

#include <stdint.h>

#include "module/compiler.h"
#include "module/platform.h"

namespace korvane::spin {

constexpr uint32_t kPausesAtExit = 64;

// A wait for another thread, one time slice at a time.
class Waiter {
public:
    // Yields the slice; false, without yielding, when the wait is to be
    // given up (the process is ending and the bound is spent).
    bool Pause();

private:
    uint32_t nPausesAtExit = 0;
};

// 0 free, 1 held; kAbandoned: given up at exit, after which every later try
// gives up at once (its holder will never come back).
constexpr uint32_t kAbandoned = 2;

KORVANE_COLD bool WaitForSpinLock(volatile uint32_t& word, uint32_t previous);

// True once held. False only once the process is ending and the lock stayed
// held: the caller does without it, and must not release it.
[[nodiscard]] inline bool AcquireSpinLock(volatile uint32_t& word) {
    const uint32_t previous = os::AtomicExchange(&word, 1);
    if (KORVANE_LIKELY(previous == 0)) return true;
    return WaitForSpinLock(word, previous);
}

// One try, which leaves a kAbandoned mark in place.
inline bool TryAcquireSpinLock(volatile uint32_t& word) {
    const uint32_t previous = os::AtomicExchange(&word, 1);
    if (previous == kAbandoned) __atomic_store_n(&word, kAbandoned, __ATOMIC_RELAXED);
    return previous == 0;
}

inline void ReleaseSpinLock(volatile uint32_t& word) {
    __atomic_store_n(&word, 0u, __ATOMIC_RELEASE);
}

// A run-once guard: 0 not run, 1 running, 2 done.
constexpr uint32_t kOnceDone = 2;

inline bool OnceDone(uint32_t& guard) {
    return __atomic_load_n(&guard, __ATOMIC_ACQUIRE) == kOnceDone;
}

// True for exactly one caller, which runs the work and then calls EndOnce.
// Every other caller gets false once the work is done, waiting until then;
// at exit it may get false with the work never finished (OnceDone tells).
inline bool BeginOnce(uint32_t& guard) {
    if (OnceDone(guard)) return false;
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&guard, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return true;
    Waiter waiter;
    while (!OnceDone(guard) && waiter.Pause()) {
    }
    return false;
}

inline void EndOnce(uint32_t& guard) { __atomic_store_n(&guard, kOnceDone, __ATOMIC_RELEASE); }

}  // namespace korvane::spin

#endif  // KORVANE_SPIN_H
