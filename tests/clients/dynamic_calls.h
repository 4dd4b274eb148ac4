// dynamic_calls.h - every export of a loaded Korvane.dll, called through the
// addresses that GetProcAddress gave.
#ifndef KORVANE_DYNAMIC_CALLS_H
#define KORVANE_DYNAMIC_CALLS_H

#include "dynamic_exports.h"

namespace dynamic_client {

// Checks 10 to 79. Run on a fresh library: the calling thread becomes the
// pool's owner, and the last group ends its pool service.
void CallEveryExport(const KorvaneExports& korvane);

}  // namespace dynamic_client

#endif
