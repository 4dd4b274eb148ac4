// fault_handler.cpp - see fault_handler.h.
#include "checked/fault_handler.h"

#include <stdarg.h>
#include <stdint.h>

#include "module/platform.h"
#include "checked/alloc_records.h"
#include "checked/block_states.h"
#include "checked/guard_pages.h"
#include "checked/leaf_caller.h"
#include "checked/misuse_report.h"
#include "pool/fast_mem_pool.h"
#include "pool/pool_layout.h"
#include "pool/process_pool.h"
#include "pool/size_classes.h"

namespace korvane::pool::checked {
namespace {

// Turns an access violation inside the guarded region or the pool's reservation into one line of
// text and a block story, and hands both to ReportFault. OnAccessFault filters by address, claims
// the single report slot, then tries DescribeGuarded and, if that declines,
// DescribeUncommittedPool; whichever returns true has filled in both message and story. The
// lookups read the region's and the pool's tables without a lock, since the faulting thread may
// hold one already.
constexpr uint32_t kMessageBytes = 256;

void Format(char* target, uint32_t room, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    os::FormatBoundedCLocale(target, room, format, arguments);
    va_end(arguments);
}

const char* Access(const os::AccessFault& fault) { return fault.bWrite ? "write" : "read"; }

// ---- A guarded block --------------------------------------------------------
bool DescribeGuarded(const os::AccessFault& fault, char* message, BlockStory* story) {
    const GuardedView view = FindGuarded(fault.nAddress);
    if (!view.bFound) return false;
    // Addresses are narrowed to 32 bits for %08X and for the unsigned distances below; each branch
    // subtracts the smaller from the larger, so none wraps.
    const uint32_t at = static_cast<uint32_t>(fault.nAddress),
                   block = static_cast<uint32_t>(view.nBlock);
    const char* released = view.bReleased ? ", released" : "";
    // The end is the requested size, not the page edge. A 100-byte block at 0x00A50F98 takes a
    // rounded span of 104 bytes, so the first faulting byte behind it, 0x00A51000, is reported as
    // 4 bytes past the end.
    if (at >= block + view.nSize)
        Format(message, kMessageBytes,
               "korvane: invalid %s at 0x%08X: %u bytes past the end of the %u-byte block at "
               "0x%08X%s\n",
               Access(fault), at, at - block - view.nSize, view.nSize, block, released);
    else if (at >= block)
        Format(message, kMessageBytes,
               "korvane: invalid %s at 0x%08X: %u bytes into the %u-byte block at 0x%08X%s\n",
               Access(fault), at, at - block, view.nSize, block, released);
    else
        Format(message, kMessageBytes,
               "korvane: invalid %s at 0x%08X: %u bytes before the start of the %u-byte block at "
               "0x%08X%s\n",
               Access(fault), at, block - at, view.nSize, block, released);
    *story = view.story;
    return true;
}

// ---- The pool's uncommitted space ------------------------------------------
// The highest live block of `chunk` below `limit`, from the states of its
// committed slabs; null when there is none.
const char* LiveBlockBelow(const PoolStates& states, uint32_t chunk, const char* limit) {
    const uint32_t sizeClass = processPool.nChunkClass[chunk];
    if (sizeClass == kUnassigned) return nullptr;
    const uint32_t size = BlockSizeOfClass(sizeClass), perSlab = kSlabBytes / size;
    const char* start = ChunkStart(processPool, chunk);
    const char* end = CommittedEnd(processPool, chunk);
    // Trims the scan when the fault lies in this very chunk; for the chunk before it, the limit is
    // above the committed end and changes nothing.
    if (limit < end) end = limit;
    // Starts at `end` rounded up to a whole slab, because the loop steps down before it reads.
    // With 64 KiB slabs and 0x18000 bytes to search, the first slab visited starts at 0x10000.
    for (const char* slab = start + (end - start + kSlabBytes - 1) / kSlabBytes * kSlabBytes;
         slab > start;) {
        slab -= kSlabBytes;
        for (uint32_t j = perSlab; j-- > 0;) {
            // Walking down makes the first live block found the nearest one. The bound is tested
            // before the state is read, as states past the committed end may not be readable.
            const char* block = slab + j * size;
            if (block < end && *StateOf(states, block) == kLive) return block;
        }
    }
    return nullptr;
}

bool DescribeUncommittedPool(const os::AccessFault& fault, char* message, BlockStory* story) {
    const void* address = reinterpret_cast<const void*>(fault.nAddress);
    const Placement place = PlaceAddress(processPool, address);
    // An address in committed pool memory is declined, and so gets no report.
    if (place != kUnassignedChunk && place != kUncommittedSlab) return false;
    const PoolStates* states = StatesOf(processPool);
    if (states == nullptr) return false;
    const uint32_t chunk = ChunkOfOffset(PoolOffset(processPool, address));
    const char* block = LiveBlockBelow(*states, chunk, static_cast<const char*>(address));
    // A run past the last block of one chunk lands in the next, which may hold nothing live, so
    // one chunk back is searched as well.
    if (block == nullptr && chunk > 0)
        block = LiveBlockBelow(*states, chunk - 1, static_cast<const char*>(address));
    const uint32_t at = static_cast<uint32_t>(fault.nAddress);
    if (block == nullptr) {
        Format(message, kMessageBytes,
               "korvane: invalid %s at 0x%08X: in uncommitted pool memory\n", Access(fault), at);
        *story = BlockStory{kNoRecord, 0, 0, nullptr, nullptr};
        return true;
    }
    *story = PoolBlockStory(block);
    // A live record gives the size that was asked for; without one, the block's class size stands
    // in. For a 40-byte request at 0x0060FFD0 and a fault at 0x00610010, the distance is 64 - 40 =
    // 24.
    const uint32_t size = story->nKind == kLiveBlock
                              ? story->nSize
                              : BlockSizeOfClass(ClassOfBlock(processPool, block));
    const uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
    Format(message, kMessageBytes,
           "korvane: invalid %s at 0x%08X: %u bytes past the end of the %u-byte block at 0x%08X, "
           "in uncommitted pool "
           "memory\n",
           Access(fault), at, at - start - size, size, start);
    return true;
}

// ---- The handler ----------------------------------------------------------------
// One report at a time; a fault inside it (the reporting thread itself) is
// passed on untouched, and a second thread's is given up after a while.
uint32_t reportingThread;

bool ClaimReport() {
    const uint32_t self = os::CurrentThreadId();
    for (uint32_t tries = 0; tries < 1000; ++tries) {
        // Reset on each try, since a failed exchange overwrites it with the id of the thread that
        // holds the claim.
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&reportingThread, &expected, self, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
        // The holder is this thread, so the fault came from inside its own report; waiting would
        // never end the claim.
        if (expected == self) return false;
        os::YieldTimeSlice();
    }
    return false;
}

void OnAccessFault(const os::AccessFault& fault) {
    // Tested before the claim, so that unrelated violations neither wait for a report in progress
    // nor hold one up.
    if (!IsGuardedAddress(reinterpret_cast<const void*>(fault.nAddress)) &&
        !IsPoolAddress(processPool, reinterpret_cast<const void*>(fault.nAddress)))
        return;
    if (!ClaimReport()) return;
    char message[kMessageBytes];
    BlockStory story;
    // The story is left unset until a describer returns true, and is read only then.
    if (DescribeGuarded(fault, message, &story) || DescribeUncommittedPool(fault, message, &story))
        ReportFault(message, *fault.pPointers, story, LeafCaller(fault));
    // Reached whether or not anything was reported; a claim left behind would make later faults
    // use up their tries and go unreported.
    __atomic_store_n(&reportingThread, 0u, __ATOMIC_RELEASE);
}

}  // namespace

void InstallFaultHandler() { os::AddAccessFaultHandler(OnAccessFault); }

void RemoveFaultHandler() { os::RemoveAccessFaultHandler(); }

}  // namespace korvane::pool::checked
