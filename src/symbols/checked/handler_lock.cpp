// handler_lock.cpp - a recursive spin lock that knows its holder: ready at
// load without set-up, and able to tell a report on the holding thread that
// taking a call stack now would re-enter the symbol handler.
#include "symbols/handler_lock.h"

#include <stdint.h>

#include "module/platform.h"

namespace korvane::symbols {
namespace {

uint32_t holder;  // thread id, 0 when free
uint32_t depth;   // written by the holder only

}  // namespace

void EnterHandlerLock() {
    const uint32_t self = os::CurrentThreadId();
    if (__atomic_load_n(&holder, __ATOMIC_RELAXED) == self) {
        ++depth;
        return;
    }
    for (;;) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&holder, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        os::YieldTimeSlice();
    }
    depth = 1;
}

void LeaveHandlerLock() {
    if (--depth == 0) __atomic_store_n(&holder, 0u, __ATOMIC_RELEASE);
}

bool HandlerLockHeldHere() { return __atomic_load_n(&holder, __ATOMIC_RELAXED) == os::CurrentThreadId(); }

}  // namespace korvane::symbols
