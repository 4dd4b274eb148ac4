// tracked_alloc.cpp - every block the demo wants watched goes through here.
#include "korvane/tracked_alloc.h"

#include "Korvane.h"

namespace demo {
namespace {

// The wrapper's second level, as a layered allocation wrapper has one: the
// tracker's walk then meets two frames in this folder (this one's caller,
// TrackedNew, first) and passes over both to the demo's own call.
__attribute__((noinline)) void Watch(void* block, size_t size) {
    if (block != nullptr) DebugRegister(static_cast<unsigned int>(size), block);
}

}  // namespace

void* TrackedNew(size_t size) {
    void* block = operator new(size);
    Watch(block, size);
    return block;
}

void TrackedDelete(void* block) {
    DebugFree(block);
    operator delete(block);
}

}  // namespace demo
