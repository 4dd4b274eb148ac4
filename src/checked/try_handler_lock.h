// try_handler_lock.h - taking the symbol handler's lock (handler_lock.h)
// without waiting for it: for the leak report, which runs inside the
// module's detach with the loader lock held, where a thread inside a symbol
// call may itself be waiting for the loader.
#ifndef KORVANE_SYMBOLS_TRY_HANDLER_LOCK_H
#define KORVANE_SYMBOLS_TRY_HANDLER_LOCK_H

#include <stdint.h>

namespace korvane::symbols {

// Takes the lock (or, on its holder, one more level of it) when it is free
// within `tries` attempts, giving up the time slice between them. False,
// with nothing taken, when another thread kept it.
bool TryEnterHandlerLock(uint32_t tries);

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_TRY_HANDLER_LOCK_H
