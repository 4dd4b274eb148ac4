// handler_lock.h - serialises the library's use of the symbol handler, which
// is not thread-safe. The checked build reports misuse from inside operator
// new and delete on any thread, with a call stack, so there the capture, the
// engines' set-up and clean-up and every lookup take one process-wide
// recursive lock. In the release build the guard is empty and callers keep
// serialising their own use, as documented.
//
// Inside the module loader the lock is never waited for: its holder may be
// inside a dbghelp call that waits for the loader lock. A guard made there
// holds the lock only when it was free (or held here) at once; otherwise
// Held() is false and the call resolves nothing. At exit the lock is never
// waited for without bound (module/spin.h): when a thread that ExitProcess
// ended held it, the guarded call is not made ("?", no frames, no session),
// for dbghelp may have been left half-way through that thread's call.
#ifndef KORVANE_SYMBOLS_HANDLER_LOCK_H
#define KORVANE_SYMBOLS_HANDLER_LOCK_H

namespace korvane::symbols {

#ifdef KORVANE_CHECKED

// False only at exit, when another thread kept it: nothing is then taken.
bool EnterHandlerLock();
void LeaveHandlerLock();
// EnterHandlerLock, but inside the module loader one try only; false, with
// nothing taken, when that try failed.
bool EnterHandlerLockUnlessLoaderWaits();
// True while the calling thread holds the lock (it is inside a symbol call).
bool HandlerLockHeldHere();

class HandlerGuard {
public:
    HandlerGuard() : bHeld(EnterHandlerLockUnlessLoaderWaits()) {}
    ~HandlerGuard() {
        if (bHeld) LeaveHandlerLock();
    }
    HandlerGuard(const HandlerGuard&) = delete;
    HandlerGuard& operator=(const HandlerGuard&) = delete;

    bool Held() const { return bHeld; }

private:
    bool bHeld;
};

#else

class HandlerGuard {
public:
    HandlerGuard() {}
    ~HandlerGuard() {}
    HandlerGuard(const HandlerGuard&) = delete;
    HandlerGuard& operator=(const HandlerGuard&) = delete;

    bool Held() const { return true; }
};

#endif

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_HANDLER_LOCK_H
