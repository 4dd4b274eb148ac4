// stack_depot.cpp - see stack_depot.h.
#include "checked/stack_depot.h"

#include "module/compiler.h"
#include "checked/side_arena.h"
#include "checked/spin_lock.h"

namespace korvane::pool::checked {

namespace detail {
// Keeps one copy of each distinct pair of thread and frames. InternStack hashes the pair and
// searches its bucket's chain without the lock. Only on a miss does it go to AddStack, which
// searches again under internLock and puts a new entry at the head of the chain.
InternedStack* stackBuckets[kStackBuckets];
InternedStack* recentStacks[1u << (32 - kRecentShift)];
}  // namespace detail

namespace {

using detail::kStackBuckets;
using detail::stackBuckets;

// ---- Interned stacks ----------------------------------------------------
SpinLock internLock;

uint32_t HashStack(uint32_t thread, const uint32_t* frames, uint32_t count) {
    uint32_t hash = 0x811C9DC5u ^ thread;
    for (uint32_t i = 0; i < count; ++i) hash = (hash ^ frames[i]) * 0x01000193u;
    // Buckets are chosen by the low 16 bits, so higher bits are folded into them.
    return hash ^ (hash >> 15);
}

bool SameStack(const InternedStack& stack, uint32_t hash, uint32_t thread, const uint32_t* frames,
               uint32_t count) {
    // The count must agree before the loop below, which reads `count` frames of the kept stack.
    if (stack.nHash != hash || stack.nThread != thread || stack.nFrames != count) return false;
    const uint32_t* kept = stack.Frames();
    for (uint32_t i = 0; i < count; ++i)
        if (kept[i] != frames[i]) return false;
    return true;
}

InternedStack* FindOnChain(InternedStack* stack, uint32_t hash, uint32_t thread,
                           const uint32_t* frames, uint32_t count) {
    for (; stack != nullptr; stack = __atomic_load_n(&stack->pNext, __ATOMIC_ACQUIRE))
        if (SameStack(*stack, hash, thread, frames, count)) return stack;
    return nullptr;
}

KORVANE_NOINLINE InternedStack* AddStack(uint32_t hash, uint32_t thread, const uint32_t* frames,
                                         uint32_t count) {
    InternedStack** bucket = &stackBuckets[hash & (kStackBuckets - 1)];
    if (!Lock(internLock)) {
        NoteRecordLockAbandoned();
        return nullptr;
    }
    // Searched again: another thread may have added this stack between the caller's unlocked
    // search and the lock.
    InternedStack* stack = FindOnChain(*bucket, hash, thread, frames, count);
    if (stack == nullptr) {
        stack = static_cast<InternedStack*>(
            TakeSideMemory(sizeof(InternedStack) + count * sizeof(uint32_t)));
        if (stack != nullptr) {
            *stack = InternedStack{*bucket, hash, thread, count, StackTally{}};
            for (uint32_t i = 0; i < count; ++i) stack->Frames()[i] = frames[i];
            // Published last: the release store pairs with InternStack's acquire load, so a reader
            // that sees the entry also sees its frames and its link.
            __atomic_store_n(bucket, stack, __ATOMIC_RELEASE);
        }
    }
    Unlock(internLock);
    // Still null if the memory was refused; nothing was linked then, so a later call tries again.
    return stack;
}

}  // namespace

InternedStack* InternStack(uint32_t thread, const uint32_t* frames, uint32_t count) {
    const uint32_t hash = HashStack(thread, frames, count);
    InternedStack* head =
        __atomic_load_n(&stackBuckets[hash & (kStackBuckets - 1)], __ATOMIC_ACQUIRE);
    if (InternedStack* found = FindOnChain(head, hash, thread, frames, count)) return found;
    return AddStack(hash, thread, frames, count);
}

}  // namespace korvane::pool::checked
