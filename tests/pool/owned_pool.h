// owned_pool.h - a pool state record of the test's own, so that each test
// starts from the load-time state without touching the DLL's pool.
#ifndef KORVANE_TEST_OWNED_POOL_H
#define KORVANE_TEST_OWNED_POOL_H

#include <windows.h>

#include "pool/block_checks.h"
#include "pool/fast_mem_pool.h"
#include "pool/pool_layout.h"

namespace korvane::test {

struct OwnedPool {
    pool::FastMemPool state{};
    int ownerFlag = 0;  // the owner thread's bFastMemAlloc
    int otherFlag = 0;  // any other thread's

    OwnedPool() {}
    ~OwnedPool() {
        pool::hooks::ForgetPool(state);  // the checked build's state table
        if (pool::IsPoolReserved(state)) VirtualFree(state.pPoolBase, 0, MEM_RELEASE);
    }
    char* Base() const { return state.pPoolBase; }
    char* Chunk(uint32_t n) const { return state.pPoolBase + n * pool::kChunkBytes; }
    void Reserve() { pool::ReservePool(state); }
};

// Length of a free list, following first words up to the terminating null.
inline uint32_t ListLength(void* head) {
    uint32_t n = 0;
    for (void* b = head; b != nullptr; b = pool::NextFree(b)) ++n;
    return n;
}

}  // namespace korvane::test

#endif
