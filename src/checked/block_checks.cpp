// block_checks.cpp - the checked build's hooks (see pool/block_checks.h).
//
// Fill patterns: a block is filled with 0xCD when it is handed out, and with
// 0xDD past its link word when it is released or carved; a block taken from
// a list must still read 0xDD past the link word. Messages, one per misuse:
//
//   korvane: double delete of 0x%08X: the block (class %d, %d bytes) is already free; ignored
//   korvane: double delete of 0x%08X: the block (class %d, %d bytes) is already on the deferred
//   list; ignored korvane: invalid delete of 0x%08X: %d bytes into the block at 0x%08X (class %d,
//   %d bytes); ignored korvane: invalid delete of 0x%08X: in the %d left-over bytes at the end of a
//   slab of class %d; ignored korvane: invalid delete of 0x%08X: in pool chunk %d, which serves no
//   size class; ignored korvane: invalid delete of 0x%08X: in a slab of pool chunk %d that is not
//   committed; ignored korvane: write after delete in the block at 0x%08X (class %d, %d bytes):
//   first changed byte at offset %d korvane: corrupted link in the free block at 0x%08X (class %d,
//   %d bytes): 0x%08X is not a free block of
//            its class; list cut, %d free blocks relinked
//   korvane: corrupted link in the deferred block at 0x%08X (class %d, %d bytes): 0x%08X is not a
//   deferred
//            block; list cut, %d deferred blocks recovered
//
// Those about one block of the process pool go on with the block's story
// (misuse_report.h): its allocation, and its release while it is free.
//
// (each one line, ending in "\n"). A refused release is ignored; a block
// whose fill changed is handed out anyway; a cut list is rebuilt from the
// exact states, so no free block is lost.
#include "pool/block_checks.h"

#include "checked/block_fill.h"
#include "checked/fault_handler.h"
#include "checked/guard_pages.h"
#include "checked/heap_checks.h"
#include "checked/heap_watch.h"
#include "checked/leak_report.h"
#include "checked/leak_settings.h"
#include "checked/block_states.h"
#include "checked/misuse_report.h"
#include "checked/suppressions.h"
#include "pool/pool_layout.h"
#include "pool/process_pool.h"
#include "pool/size_classes.h"

namespace korvane::pool::hooks {

using namespace korvane::pool::checked;

namespace {

uint32_t AddressOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t SizeOfBlockAt(const FastMemPool& pool, const void* block) {
    return BlockSizeOfClass(ClassOfBlock(pool, block));
}

// The records know the process pool's blocks only (unit tests own others).
bool HasStories(const FastMemPool& pool) { return &pool == &processPool; }

void ReportInsideOrLeftOver(const FastMemPool& pool, const void* address) {
    const uint32_t sizeClass = ClassOfBlock(pool, address), size = BlockSizeOfClass(sizeClass);
    const uint32_t at = AddressOf(address), slab = at & ~(kSlabBytes - 1);
    const uint32_t index = (at - slab) / size;
    if (index >= kSlabBytes / size) {
        ReportMisuse(kInvalidDelete,
                     "korvane: invalid delete of 0x%08X: in the %d left-over bytes at the end of a "
                     "slab of class %d; "
                     "ignored\n",
                     at, static_cast<int>(kSlabBytes % size), static_cast<int>(sizeClass));
        return;
    }
    const uint32_t start = slab + index * size;
    const char* format =
        "korvane: invalid delete of 0x%08X: %d bytes into the block at 0x%08X (class %d, %d "
        "bytes); ignored\n";
    const int into = static_cast<int>(at - start), sizeClassNumber = static_cast<int>(sizeClass);
    if (!HasStories(pool))
        return ReportMisuse(kInvalidDelete, format, at, into, start, sizeClassNumber,
                            static_cast<int>(size));
    ReportBlockMisuse(kInvalidDelete, PoolBlockStory(reinterpret_cast<const void*>(start)), format,
                      at, into, start, sizeClassNumber, static_cast<int>(size));
}

}  // namespace

void ReportRefusal(const FastMemPool& pool, const void* block, uint32_t refusal) {
    const uint32_t at = AddressOf(block);
    const int chunk = static_cast<int>(ChunkOfOffset(PoolOffset(pool, block)));
    switch (refusal) {
    case kAlreadyFree:
    case kAlreadyDeferred: {
        const char* format =
            "korvane: double delete of 0x%08X: the block (class %d, %d bytes) is %s; ignored\n";
        const int sizeClass = static_cast<int>(ClassOfBlock(pool, block));
        const int size = static_cast<int>(SizeOfBlockAt(pool, block));
        const char* state =
            refusal == kAlreadyFree ? "already free" : "already on the deferred list";
        if (!HasStories(pool))
            return ReportMisuse(kDoubleDelete, format, at, sizeClass, size, state);
        ReportBlockMisuse(kDoubleDelete, PoolBlockStory(block), format, at, sizeClass, size, state);
        return;
    }
    case kInUnassignedChunk:
        ReportMisuse(kInvalidDelete,
                     "korvane: invalid delete of 0x%08X: in pool chunk %d, which serves no size "
                     "class; ignored\n",
                     at, chunk);
        return;
    case kInUncommittedSlab:
        ReportMisuse(kInvalidDelete,
                     "korvane: invalid delete of 0x%08X: in a slab of pool chunk %d that is not "
                     "committed; ignored\n",
                     at, chunk);
        return;
    default:
        ReportInsideOrLeftOver(pool, block);
    }
}

namespace {

// The class list rebuilt from the states after a cut: every free block of
// the class, in address order (lowest nearest the end).
uint32_t RelinkFreeBlocks(FastMemPool& pool, const PoolStates& states, uint32_t sizeClass) {
    void* head = nullptr;
    uint32_t relinked = 0;
    ForEachCarvedBlock(pool, sizeClass, [&](char* block) {
        if (*StateOf(states, block) != kFree) return;
        NextFree(block) = head;
        head = block;
        ++relinked;
    });
    pool.pFreeList[sizeClass] = head;
    return relinked;
}

}  // namespace

bool AttachStates(FastMemPool& pool, char* base) { return AttachTable(pool, base); }

bool PrepareSlab(FastMemPool& pool, char* slab) { return CommitSlabStates(pool, slab); }

void OnSlabCarved(FastMemPool& pool, uint32_t sizeClass, char* slab) {
    const PoolStates* states = StatesOf(pool);
    if (states == nullptr) return;
    const uint32_t size = BlockSizeOfClass(sizeClass), blocks = kSlabBytes / size;
    for (uint32_t j = 0; j < blocks; ++j) {
        char* block = slab + j * size;
        *StateOf(*states, block) = kFree;
        FillFree(block, size);
    }
}

void CutCorruptedList(FastMemPool& pool, const PoolStates& states, const void* block,
                      const void* badLink, uint32_t sizeClass) {
    const uint32_t relinked = RelinkFreeBlocks(pool, states, sizeClass);
    const char* format =
        "korvane: corrupted link in the free block at 0x%08X (class %d, %d bytes): 0x%08X is not a "
        "free "
        "block of its class; list cut, %d free blocks relinked\n";
    const int size = static_cast<int>(BlockSizeOfClass(sizeClass));
    if (!HasStories(pool))
        return ReportMisuse(kCorruptedLink, format, AddressOf(block), static_cast<int>(sizeClass),
                            size, AddressOf(badLink), static_cast<int>(relinked));
    ReportBlockMisuse(kCorruptedLink, PoolBlockStory(block), format, AddressOf(block),
                      static_cast<int>(sizeClass), size, AddressOf(badLink),
                      static_cast<int>(relinked));
}

void ReportWriteAfterDelete(const FastMemPool& pool, const void* block, uint32_t offset) {
    const uint32_t sizeClass = ClassOfBlock(pool, block);
    const char* format =
        "korvane: write after delete in the block at 0x%08X (class %d, %d bytes): first changed "
        "byte at offset %d\n";
    const int size = static_cast<int>(BlockSizeOfClass(sizeClass));
    if (!HasStories(pool))
        return ReportMisuse(kWriteAfterDelete, format, AddressOf(block),
                            static_cast<int>(sizeClass), size, static_cast<int>(offset));
    ReportBlockMisuse(kWriteAfterDelete, PoolBlockStory(block), format, AddressOf(block),
                      static_cast<int>(sizeClass), size, static_cast<int>(offset));
}

// The verdict carries the refusal through the deferred lock as a plain word.
static_assert(sizeof(DeferVerdict::nKind) == sizeof(Refusal) &&
                  DeferVerdict::kAdmitted == kAccepted,
              "a deferred verdict's nKind holds a Refusal, and reads kAccepted as admitted");

DeferVerdict AdmitDeferred(FastMemPool& pool, void* block) {
    const PoolStates* states = StatesOf(pool);
    if (states == nullptr) return DeferVerdict{&pool, block, kAccepted};
    const Refusal refusal = ClaimLiveBlock(pool, *states, block, kDeferred);
    if (refusal == kAccepted) FillFree(block, SizeOfBlockAt(pool, block));
    return DeferVerdict{&pool, block, refusal};
}

void ReportDeferred(const DeferVerdict& verdict) {
    if (!verdict.Admitted()) ReportRefusal(*verdict.pPool, verdict.pBlock, verdict.nKind);
}

void OnDrained(FastMemPool& pool, void* block) {
    if (const PoolStates* states = StatesOf(pool)) *StateOf(*states, block) = kFree;
}

// The drained block is already free, so a link back to it (or to any block
// drained before) is caught as well: the walk cannot loop.
bool DeferredLinkIsSound(FastMemPool& pool, void* block, void* next, DrainFindings& findings) {
    const PoolStates* states = StatesOf(pool);
    if (next == nullptr || states == nullptr) return true;
    if (PlaceAddress(pool, next) == kBlockStart && *StateOf(*states, next) == kDeferred)
        return true;
    findings = DrainFindings{&pool, block, next, 0};
    return false;
}

// Under the deferred lock, after a cut: every block still marked deferred
// is on no list; each goes back to its class.
void RecoverDeferred(FastMemPool& pool, DrainFindings& findings) {
    const PoolStates* states = StatesOf(pool);
    if (findings.pCutBlock == nullptr || states == nullptr) return;
    for (uint32_t sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
        ForEachCarvedBlock(pool, sizeClass, [&](char* block) {
            uint8_t* state = StateOf(*states, block);
            if (*state != kDeferred) return;
            *state = kFree;
            NextFree(block) = pool.pFreeList[sizeClass];
            pool.pFreeList[sizeClass] = block;
            ++findings.nRecovered;
        });
    }
}

void ReportDrain(const DrainFindings& findings) {
    if (findings.pCutBlock == nullptr) return;
    const uint32_t sizeClass = ClassOfBlock(*findings.pPool, findings.pCutBlock);
    ReportMisuse(kCorruptedLink,
                 "korvane: corrupted link in the deferred block at 0x%08X (class %d, %d bytes): "
                 "0x%08X is not a "
                 "deferred block; list cut, %d deferred blocks recovered\n",
                 AddressOf(findings.pCutBlock), static_cast<int>(sizeClass),
                 static_cast<int>(BlockSizeOfClass(sizeClass)), AddressOf(findings.pBadLink),
                 static_cast<int>(findings.nRecovered));
}

void ForgetPool(FastMemPool& pool) { DetachTable(pool); }

void OnLoad() {
    LoadLeakSettings();
    LoadGuardSettings();
    InstallFaultHandler();
}

// Blocks still live at unload are checked for writes past their end before
// the counts line, which counts what they show.
void OnUnload() {
    StopHeapWatch();
    BeginUnload();
    CheckLiveGuards();
    CheckGuardedAtUnload();
    CheckQuarantineAtUnload();
    ReportAtUnload();
    WriteLeakReport();
    ReportSuppressions();
    RemoveFaultHandler();
}

// A list longer than the class has blocks runs in a circle.
ListWalk::ListWalk(const FastMemPool& pool, uint32_t sizeClass)
    : pPool(&pool), nSizeClass(sizeClass), nStepsLeft(0) {
    const uint32_t perSlab = kSlabBytes / BlockSizeOfClass(sizeClass);
    for (uint32_t c = 0; c < kChunkCount; ++c) {
        if (pool.nChunkClass[c] != sizeClass) continue;
        nStepsLeft += static_cast<uint32_t>(CommittedEnd(pool, c) - ChunkStart(pool, c)) /
                      kSlabBytes * perSlab;
    }
}

bool ListWalk::Admits(const void* block) {
    const PoolStates* states = StatesOf(*pPool);
    if (states == nullptr) return true;
    if (nStepsLeft == 0) return false;
    --nStepsLeft;
    return HasState(*pPool, *states, block, nSizeClass, kFree);
}

}  // namespace korvane::pool::hooks
