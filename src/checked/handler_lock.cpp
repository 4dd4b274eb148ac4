// handler_lock.cpp - a recursive spin lock that knows its holder: ready at
// load without set-up, and able to tell a report on the holding thread that
// taking a call stack now would re-enter the symbol handler.
#include "symbols/handler_lock.h"
#include "checked/try_handler_lock.h"

#include <stdint.h>

#include "module/platform.h"
#include "module/spin.h"

namespace korvane::symbols {
namespace {

uint32_t holder;  // thread id, 0 when free
uint32_t depth;   // written by the holder only

}  // namespace

namespace {

bool Claim(uint32_t self) {
    uint32_t expected = 0;
    return __atomic_compare_exchange_n(&holder, &expected, self, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

}  // namespace

bool EnterHandlerLock() {
    const uint32_t self = os::CurrentThreadId();
    if (__atomic_load_n(&holder, __ATOMIC_RELAXED) == self) {
        ++depth;
        return true;
    }
    spin::Waiter waiter;
    while (!Claim(self))
        if (!waiter.Pause()) return false;
    depth = 1;
    return true;
}

bool TryEnterHandlerLock(uint32_t tries) {
    const uint32_t self = os::CurrentThreadId();
    if (__atomic_load_n(&holder, __ATOMIC_RELAXED) == self) {
        ++depth;
        return true;
    }
    for (uint32_t i = 0; i < tries; ++i) {
        if (Claim(self)) {
            depth = 1;
            return true;
        }
        if (i + 1 < tries) os::YieldTimeSlice();
    }
    return false;
}

bool EnterHandlerLockUnlessLoaderWaits() {
    if (os::InsideLoader()) return TryEnterHandlerLock(1);
    return EnterHandlerLock();
}

void LeaveHandlerLock() {
    if (--depth == 0) __atomic_store_n(&holder, 0u, __ATOMIC_RELEASE);
}

bool HandlerLockHeldHere() {
    return __atomic_load_n(&holder, __ATOMIC_RELAXED) == os::CurrentThreadId();
}

}  // namespace korvane::symbols
