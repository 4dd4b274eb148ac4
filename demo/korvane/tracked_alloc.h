// tracked_alloc.h - the demo's allocation wrapper, two calls deep (TrackedNew,
// then the Watch that registers the block). It lives in a folder
// named "korvane", so Korvane's blame passes over it and names the demo
// code that called it.
#ifndef DEMO_TRACKED_ALLOC_H
#define DEMO_TRACKED_ALLOC_H

#include <stddef.h>

namespace demo {

// operator new plus DebugRegister; null when memory cannot be had.
void* TrackedNew(size_t size);
// DebugFree plus operator delete.
void TrackedDelete(void* block);

}  // namespace demo

#endif
