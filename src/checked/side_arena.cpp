// side_arena.cpp - see side_arena.h.
#include "checked/side_arena.h"

#include "module/platform.h"
#include "checked/spin_lock.h"

namespace korvane::pool::checked {

bool recordLockAbandoned;

namespace {

// `step` must be a power of two: with 8, 13 becomes 20 & ~7 = 16.
uint32_t RoundUp(uint32_t bytes, uint32_t step) { return (bytes + step - 1) & ~(step - 1); }

// ---- Side memory --------------------------------------------------------
Arena sideArena;
SpinLock arenaLock;

}  // namespace

// Serialises use of the shared arena. Null means that the lock was not obtained or that the arena
// could not supply the bytes, so callers must handle it.
void* TakeSideMemory(uint32_t bytes) {
    if (!Lock(arenaLock)) {
        NoteRecordLockAbandoned();
        return nullptr;
    }
    void* block = TakeFromArena(sideArena, bytes);
    Unlock(arenaLock);
    return block;
}

// Takes no lock itself: whoever owns `arena` must keep other threads out. Blocks are handed out in
// order, in multiples of 8 bytes, and there is no way to give one back.
void* TakeFromArena(Arena& arena, uint32_t bytes) {
    bytes = RoundUp(bytes, 8);
    if (static_cast<uint32_t>(arena.pEnd - arena.pCursor) < bytes) {
        // Tested before the arena is replaced, so an oversized request does not cost the current
        // one its remaining space.
        if (bytes > kArenaReservation) return nullptr;
        char* fresh = static_cast<char*>(os::ReserveAddressSpace(kArenaReservation));
        if (fresh == nullptr) return nullptr;
        arena = Arena{fresh, fresh, fresh + kArenaReservation};  // the old one's tail stays unused
    }
    char* block = arena.pCursor;
    if (block + bytes > arena.pCommitted) {
        const uint32_t more =
            RoundUp(static_cast<uint32_t>(block + bytes - arena.pCommitted), kCommitStep);
        // On failure neither pointer has moved, so a later call tries the same place again.
        if (!os::CommitReadWrite(arena.pCommitted, more)) return nullptr;
        arena.pCommitted += more;
    }
    arena.pCursor = block + bytes;
    return block;
}

}  // namespace korvane::pool::checked
