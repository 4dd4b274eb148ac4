// tracked_alloc.cpp - every block the demo wants watched goes through here.
#include "korvane/tracked_alloc.h"

#include "Korvane.h"

namespace demo {

void* TrackedNew(size_t size) {
    void* block = operator new(size);
    if (block != nullptr) DebugRegister(static_cast<unsigned int>(size), block);
    return block;
}

void TrackedDelete(void* block) {
    DebugFree(block);
    operator delete(block);
}

}  // namespace demo
