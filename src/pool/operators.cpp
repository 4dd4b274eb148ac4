// operators.cpp - the exported global allocation operators, on the process
// pool and the calling thread's flag. None of them throws: a refused heap
// request gives null. They live in the DLL alone: unit tests link the rest
// of the library without replacing their own program's operators.
#include "Korvane.h"

#include "module/platform.h"
#include "pool/allocator.h"
#include "pool/process_pool.h"

using korvane::pool::processPool;

void* operator new(size_t size) {
    return korvane::pool::PoolAllocate(processPool, korvane::os::ThreadFlagSlot(), size);
}

void* operator new[](size_t size) { return operator new(size); }

void operator delete(void* block) noexcept {
    korvane::pool::PoolRelease(processPool, *korvane::os::ThreadFlagSlot(), block);
}

void operator delete[](void* block) noexcept { operator delete(block); }

// Not exported: they keep the library's own sized calls on the same pool
// (the MinGW import library maps clients' calls of these onto the four
// exported operators).
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }
