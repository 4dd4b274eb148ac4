// spin.cpp - the waits of spin.h.
#include "module/spin.h"

#include "module/module_life.h"

namespace korvane::spin {

bool Waiter::Pause() {
    if (module::ProcessEnding() && nPausesAtExit++ == kPausesAtExit) {
        module::CountSkipped();
        return false;
    }
    os::YieldTimeSlice();
    return true;
}

// The exchange that failed wrote 1 over a kAbandoned mark: it is put back.
bool WaitForSpinLock(volatile uint32_t& word, uint32_t previous) {
    Waiter waiter;
    while (previous != 0) {
        if (previous == kAbandoned) {
            module::CountSkipped();
            break;
        }
        if (!waiter.Pause()) break;
        previous = os::AtomicExchange(&word, 1);
    }
    if (previous == 0) return true;
    __atomic_store_n(&word, kAbandoned, __ATOMIC_RELAXED);
    return false;
}

}  // namespace korvane::spin
