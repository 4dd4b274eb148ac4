// heap_registry.h - the checked build's registry of heap blocks (over
// 32 KiB, other threads', the ones the pool refused): each block's number,
// requested size and stacks, by its address.
//
// Storage: an open-addressing table of platform memory (reserved and
// committed address space, never the pool or the operators), doubled as it
// fills, under one spin lock. The table is kept with records off too
// (without stacks): it is how a delete tells a live heap block of Korvane's
// from anything else, and a released one keeps its record while it waits in
// the quarantine (heap_checks.h).
#ifndef KORVANE_CHECKED_HEAP_REGISTRY_H
#define KORVANE_CHECKED_HEAP_REGISTRY_H

#include <stdint.h>

#include "checked/alloc_records.h"
#include "checked/block_fill.h"

namespace korvane::pool::checked {

enum HeapFound : uint32_t {
    kHeapUnknown,
    kHeapLive,
    kHeapReleased,
    kHeapUnreachable,  // at exit: the table's lock stayed held; nothing changed
};
struct HeapView {
    uint32_t nFound;
    BlockStory story;
    uint32_t nFamily;  // as registered
};
// False when the table could not take it (the registry is then incomplete).
bool RegisterHeapBlock(const void* block, uint32_t number, uint32_t size, InternedStack* stack,
                       uint32_t family = 0);
// A live record becomes released, with `released` as its release's stack;
// what was found, as it was before.
HeapView MarkHeapReleased(const void* block, InternedStack* released);
// What the record is, unchanged.
HeapView LookUpHeapBlock(const void* block);
// Removes the record; what it was.
HeapView TakeHeapRecord(const void* block);
// A live record takes `size` as its requested size (the block changed its
// size in place); false when it is not live.
bool ResizeHeapRecord(const void* block, uint32_t size);
// Removes the record, if there is one; at exit, when the lock stayed held,
// the record stays.
void RemoveHeapRecord(uintptr_t address);
// False once a heap block went unregistered: an unknown address may then be
// one of them, and is given to the heap.
bool HeapRegistryComplete();

// ---- For the report (process exit: no other thread runs) ----------------
// Takes the heap table's lock, trying only `tries` times; false when it
// stayed held (the report then lists no heap block).
bool ClaimHeapRecords(uint32_t tries);
void ReleaseHeapRecords();

// Found under the heap table's lock, reported after it.
struct HeapOverrun {
    const void* pBlock;
    GuardDamage damage;
    BlockStory story;
};
constexpr uint32_t kOverrunsAtExit = 64;

// The live heap blocks whose guard changed, at most kOverrunsAtExit, into
// `found`; how many. The caller holds the table (ClaimHeapRecords).
uint32_t FindHeapOverruns(HeapOverrun* found);

namespace detail {
// The table, read in place by the report's tally and reset by the unit
// tests (at exit, or with no other thread).
struct HeapRecord {
    uintptr_t nAddress;  // 0: empty
    uint32_t nNumber;    // 0: made with records off
    uint32_t nSize;
    InternedStack* pStack;     // null: records off, or the stack was refused
    InternedStack* pReleased;  // once released: its release's stack (may be null)
    uint32_t bReleased;
    uint32_t nFamily;  // the functions that made it (heap_watch.h)
};

extern uint32_t heapUnregistered;
extern HeapRecord* heapTable;
extern uint32_t heapCapacity;  // a power of two
extern uint32_t heapCount;
}  // namespace detail

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_HEAP_REGISTRY_H
