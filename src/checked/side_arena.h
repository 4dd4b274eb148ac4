// side_arena.h - the side memory that the checked build's records live in
// (interned stacks, pool slots' arrays) and that the leak report works in.
//
// Storage: from the platform layer (reserved and committed address space),
// never from the pool or the operators. An Arena takes no lock: the records'
// own one is taken under a spin lock (TakeSideMemory), the report's by the
// one thread left at exit.
#ifndef KORVANE_CHECKED_SIDE_ARENA_H
#define KORVANE_CHECKED_SIDE_ARENA_H

#include <stdint.h>

namespace korvane::pool::checked {

// Side memory: reserved address space (16 MiB at a time), committed 64 KiB
// at a time as it is taken, never given back. Zero-filled. The caller
// serialises its use of one arena.
struct Arena {
    char* pCursor;
    char* pCommitted;
    char* pEnd;
};
constexpr uint32_t kArenaReservation = 16u << 20;
constexpr uint32_t kCommitStep = 64u << 10;
void* TakeFromArena(Arena& arena, uint32_t bytes);

// `bytes` of the records' arena, under its lock; null when refused, or when
// the lock was given up at exit.
void* TakeSideMemory(uint32_t bytes);

// Set once a record's lock was given up at exit (spin_lock.h): from then on
// a block left without a record is one of the skipped steps, not one whose
// memory was refused.
extern bool recordLockAbandoned;

inline void NoteRecordLockAbandoned() {
    __atomic_store_n(&recordLockAbandoned, true, __ATOMIC_RELAXED);
}

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_SIDE_ARENA_H
