// handler_lock.h - serialises the library's use of the symbol handler, which
// is not thread-safe. The checked build reports misuse from inside operator
// new and delete on any thread, with a call stack, so there the capture, the
// engines' set-up and clean-up and every lookup take one process-wide
// recursive lock. In the release build the guard is empty and callers keep
// serialising their own use, as documented.
#ifndef KORVANE_SYMBOLS_HANDLER_LOCK_H
#define KORVANE_SYMBOLS_HANDLER_LOCK_H

namespace korvane::symbols {

#ifdef KORVANE_CHECKED

void EnterHandlerLock();
void LeaveHandlerLock();
// True while the calling thread holds the lock (it is inside a symbol call).
bool HandlerLockHeldHere();

class HandlerGuard {
public:
    HandlerGuard() { EnterHandlerLock(); }
    ~HandlerGuard() { LeaveHandlerLock(); }
    HandlerGuard(const HandlerGuard&) = delete;
    HandlerGuard& operator=(const HandlerGuard&) = delete;
};

#else

class HandlerGuard {
public:
    HandlerGuard() {}
    ~HandlerGuard() {}
    HandlerGuard(const HandlerGuard&) = delete;
    HandlerGuard& operator=(const HandlerGuard&) = delete;
};

#endif

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_HANDLER_LOCK_H
