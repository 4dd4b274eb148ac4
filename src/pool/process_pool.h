// process_pool.h - the one pool of the process, behind the exported
// operators and reports.
#ifndef KORVANE_PROCESS_POOL_H
#define KORVANE_PROCESS_POOL_H

#include "pool/fast_mem_pool.h"

namespace korvane::pool {

// Constant-initialised: all zero at load, no constructor.
extern FastMemPool processPool;

// At the calling thread's detach: when it is the owner, the pool is left
// for the next thread's pool request (LeaveOwnership).
void LeaveIfOwner();

}  // namespace korvane::pool

#endif  // KORVANE_PROCESS_POOL_H
