// heap_checks.cpp - see heap_checks.h.
#include "checked/heap_checks.h"

#include "module/compiler.h"
#include "module/module_life.h"
#include "module/platform.h"
#include "checked/alloc_records.h"
#include "checked/heap_registry.h"
#include "checked/block_fill.h"
#include "checked/heap_watch.h"
#include "checked/misuse_report.h"
#include "checked/spin_lock.h"

namespace korvane::pool::checked {
namespace {

uint32_t AddressOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- The quarantine: released heap blocks, oldest first ------------------
struct Kept {
    void* pBlock;  // null: none
    uint32_t nBytes;
};

constexpr uint32_t kQuarantineSlots = 4096;

Kept quarantine[kQuarantineSlots];
uint32_t oldest;
uint32_t keptCount;
uint32_t keptBytes;
uint32_t quarantineBytes = kDefaultQuarantineBytes;
SpinLock quarantineLock;

Kept PopOldest() {
    const Kept kept = quarantine[oldest];
    oldest = (oldest + 1) % kQuarantineSlots;
    --keptCount;
    keptBytes -= kept.nBytes;
    return kept;
}

// Keeps the block; when every slot is taken, the oldest is pushed out into
// `pushedOut`. False when the block is not kept at all.
// At exit, with the lock held by an ended thread, the block is taken as kept
// but stays out of the quarantine: released, never reused.
bool Admit(void* block, uint32_t bytes, Kept* pushedOut) {
    *pushedOut = Kept{nullptr, 0};
    if (bytes > quarantineBytes) return false;
    if (!Lock(quarantineLock)) return true;
    if (keptCount == kQuarantineSlots) *pushedOut = PopOldest();
    quarantine[(oldest + keptCount) % kQuarantineSlots] = Kept{block, bytes};
    ++keptCount;
    keptBytes += bytes;
    Unlock(quarantineLock);
    return true;
}

// The oldest block while the quarantine holds more than its bound.
Kept TakeOverflow() {
    if (!Lock(quarantineLock)) return Kept{nullptr, 0};
    const Kept kept = keptBytes > quarantineBytes ? PopOldest() : Kept{nullptr, 0};
    Unlock(quarantineLock);
    return kept;
}

void ReportChangedFill(const void* block, const HeapView& view, uint32_t offset) {
    ReportBlockMisuse(kWriteAfterDelete, view.story,
                      "korvane: write after delete in the block at 0x%08X (heap block, %u bytes): "
                      "first changed byte "
                      "at offset %u\n",
                      AddressOf(block), view.story.nSize, offset);
}

// A block leaves the quarantine: its record goes, its fill is checked, and
// the heap has it back. Not at exit: the process gives the memory back, and
// the heap's own lock may be held by a thread that ExitProcess ended (on
// Windows a wait for it then ends the process before the leak report).
void Evict(const Kept& kept) {
    if (module::ProcessEnding()) return;
    const HeapView view = TakeHeapRecord(kept.pBlock);
    const uint32_t changed = FirstChangedByteOfLarge(kept.pBlock, 0, kept.nBytes);
    if (KORVANE_UNLIKELY(changed < kept.nBytes)) ReportChangedFill(kept.pBlock, view, changed);
    ReleaseToRuntime(view.nFamily, kept.pBlock);
}

// ---- Releases ------------------------------------------------------------
bool RefuseUnknown(void* block) {
    if (!HeapRegistryComplete()) return true;  // it may be a block that went unregistered
    ReportMisuse(
        kInvalidDelete,
        "korvane: invalid delete of 0x%08X: not a block that Korvane.dll handed out; ignored\n",
        AddressOf(block));
    return false;
}

void RefuseReleased(void* block, const HeapView& view, uint32_t family) {
    if (KindOf(family) >= kFromMalloc)
        return ReportBlockMisuse(
            kDoubleFree, view.story,
            "korvane: double free of 0x%08X: the heap block (%u bytes) is already released; "
            "ignored\n",
            AddressOf(block), view.story.nSize);
    ReportBlockMisuse(kDoubleDelete, view.story,
                      "korvane: double delete of 0x%08X: the heap block (%u bytes) is already "
                      "released; ignored\n",
                      AddressOf(block), view.story.nSize);
}

}  // namespace

void ReportMismatch(const void* block, uint32_t madeBy, const char* releaser,
                    const BlockStory& story) {
    ReportBlockMisuse(kMismatchedRelease, story,
                      "korvane: mismatched release of 0x%08X: a block from %s given to %s\n",
                      AddressOf(block), FamilyName(madeBy), releaser);
}

void HandOutHeapBlock(void* block, uint32_t size, const void* frame, uint32_t family) {
    FillGuard(static_cast<char*>(block) + size, kHeapGuardBytes);
    if (RecordsOn() && !CalledFromLibrary(frame)) return RecordBlock(block, size, frame, family);
    RegisterHeapBlock(block, 0, size, nullptr,
                      family);  // known as a live heap block, without a story
}

bool ReleaseHeapBlock(void* block, const void* frame, uint32_t family) {
    const HeapRelease release =
        ReleaseWatchedBlock(block, frame, family, family == kFromNewArray ? "delete[]" : "delete");
    if (release == kReleaseUnknown) return RefuseUnknown(block);
    return release == kReleaseToHeap;
}

HeapRelease ReleaseWatchedBlock(void* block, const void* frame, uint32_t family,
                                const char* releaser) {
    InternedStack* released = RecordsOn() ? CallerStack(frame) : nullptr;
    const HeapView view = MarkHeapReleased(block, released);
    if (view.nFound == kHeapUnreachable) return kReleaseDone;  // at exit: left unreleased
    if (view.nFound == kHeapUnknown) return kReleaseUnknown;
    if (view.nFound == kHeapReleased) {
        RefuseReleased(block, view, family);
        return kReleaseDone;
    }
    // new against delete[] (and new[] against delete) only for the client's
    // recorded blocks: the library's own sized delete[] is a plain delete
    if (KORVANE_UNLIKELY(KindOf(view.nFamily) != KindOf(family)) &&
        (KindOf(view.nFamily) >= kFromMalloc || KindOf(family) >= kFromMalloc ||
         view.story.nKind == kLiveBlock))
        ReportMismatch(block, view.nFamily, releaser, view.story);
    const uint32_t size = view.story.nSize, bytes = size + kHeapGuardBytes;
    const GuardDamage damage = CheckGuard(static_cast<char*>(block) + size, kHeapGuardBytes);
    if (KORVANE_UNLIKELY(damage.nChanged != 0))
        ReportWritePastEnd(block, size, -1, bytes, damage, view.story);
    FillReleased(block, bytes);
    Kept pushedOut;
    if (!Admit(block, bytes, &pushedOut)) {
        if (module::ProcessEnding())
            return kReleaseDone;  // as Evict: nothing goes back to the heap at exit
        TakeHeapRecord(block);
        if (KindOf(view.nFamily) < kFromMalloc) return kReleaseToHeap;
        ReleaseToRuntime(view.nFamily, block);
        return kReleaseDone;
    }
    if (pushedOut.pBlock != nullptr) Evict(pushedOut);
    for (Kept kept = TakeOverflow(); kept.pBlock != nullptr; kept = TakeOverflow()) Evict(kept);
    return kReleaseDone;
}

void SetQuarantineBytes(uint32_t bytes) { quarantineBytes = bytes; }

void CheckQuarantineAtUnload() {
    constexpr uint32_t kTries = 1000;
    uint32_t tries = 0;
    while (!TryLock(quarantineLock))
        if (++tries == kTries)
            return;  // held by a thread that ended with the process
        else
            os::YieldTimeSlice();
    Kept kept[kQuarantineSlots / 64];
    uint32_t changed[kQuarantineSlots / 64], found = 0;
    for (uint32_t i = 0; i < keptCount && found < kQuarantineSlots / 64; ++i) {
        const Kept& k = quarantine[(oldest + i) % kQuarantineSlots];
        const uint32_t at = FirstChangedByteOfLarge(k.pBlock, 0, k.nBytes);
        if (at < k.nBytes) {
            kept[found] = k;
            changed[found++] = at;
        }
    }
    Unlock(quarantineLock);
    for (uint32_t i = 0; i < found; ++i)
        ReportChangedFill(kept[i].pBlock, LookUpHeapBlock(kept[i].pBlock), changed[i]);
}

}  // namespace korvane::pool::checked
