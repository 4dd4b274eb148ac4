// guard_pages.cpp - see guard_pages.h.
#include "checked/guard_pages.h"

#include "module/compiler.h"
#include "module/platform.h"
#include "checked/block_fill.h"
#include "checked/heap_checks.h"
#include "checked/heap_registry.h"
#include "checked/heap_watch.h"
#include "checked/misuse_report.h"
#include "checked/report_output.h"
#include "checked/spin_lock.h"
#include "pool/fast_mem_pool.h"

namespace korvane::pool::checked {

// Gives selected allocations a run of pages of their own with a no-access page at one end, so that
// an overrun faults where it happens, and fills the rest of the data pages with guard bytes.
// NewGuarded picks the blocks and PlaceGuarded lays them out; ReleaseGuarded checks the guard
// bytes, closes the pages and queues the run in a quarantine, from which EvictOldest frees it when
// room is needed. The page bitmap and the quarantine change under guardLock, while RunHolding also
// serves readers without it and relies on the release stores. Settings must be loaded before the
// first guarded block, because the region is sized once.
GuardConfig guardConfig = {kDefaultGuardRate, kDefaultGuardBytes, false};
// NewGuarded rewrites this on each path: 1 to look again at the next allocation, the distance to
// the next chosen block, or kNoCountdown when guarding is off.
uint32_t guardCountdown = kDefaultGuardRate;
uintptr_t guardLow;
// Stays 0 until EnsureRegion has set guardLow and the tables.
uint32_t guardSpan;

namespace {

// Also fixes the size of runTablePages, so the setting's upper bound and that array must change
// together.
constexpr uint32_t kMaxGuardBytes = 1u << 30;
constexpr uint32_t kMinGuardBytes = 64u << 10;
constexpr uint32_t kNoCountdown = 0xFFFFFFFFu;

uint32_t AddressOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// `step` must be a power of two: RoundUp(100, 8) is 104. The sum can wrap near 4 GiB; PlaceGuarded
// refuses large sizes before it rounds.
uint32_t RoundUp(uint32_t bytes, uint32_t step) { return (bytes + step - 1) & ~(step - 1); }

// ---- The region's tables --------------------------------------------------
// One bit a page (taken: a live or quarantined run), and one slot a run, at
// its first page / 2: runs are two pages at least, so no two share a slot,
// and slots rise with their runs' first pages.
enum RunState : uint32_t {
    // Zero, so the slots of a freshly committed table page read as free without being written.
    kRunFree,
    kRunLive,
    kRunReleased,
};

// A run goes free, live, released and back to free. TakeRun sets the page fields and PlaceGuarded
// the rest while the state is still free; the state is stored last, which is what lets readers go
// without the lock.
struct Run {
    uint16_t nState;
    uint16_t nFamily;  // what made it (heap_watch.h: under 256)
    uint32_t nFirstPage;
    uint32_t nPages;  // the data pages and the no-access one
    uintptr_t nBlock;
    // As requested, so it may be 0; code that needs the bytes in use counts that as 1.
    uint32_t nSize;
    uint32_t nNumber;
    const InternedStack* pAllocated;
    const InternedStack* pReleased;
};
// A slot's page is committed as its run reaches it: no slot may straddle two.
static_assert(kPageBytes % sizeof(Run) == 0, "run slots tile the run table's pages");

// With 4 KiB pages and a 32-byte Run, 1 GiB gives 131072 slots, which fill 1024 table pages, or 32
// words of bits.
constexpr uint32_t kMaxRunTablePages = (kMaxGuardBytes / kPageBytes / 2) * sizeof(Run) / kPageBytes;

char* region;
uint32_t pageCount;
uint32_t* takenPages;
Run* runs;
// The run table is committed a page at a time, as runs reach it; a reader
// without the lock tests its page's bit first.
uint32_t runTablePages[kMaxRunTablePages / 32];
bool reserveTried;
SpinLock guardLock;

uint32_t quarantine[kGuardQuarantineBlocks];  // run slots, oldest first
// With `quarantined`, this describes a ring: the next entry goes to (oldest + quarantined) modulo
// the capacity.
uint32_t oldest;
uint32_t quarantined;

uint32_t budgetSaid;

bool RunTablePageReady(uint32_t slot) {
    // With 32-byte slots and 4 KiB pages, slot 300 starts at byte 9600, on table page 2: bit 2 of
    // word 0. The acquire load pairs with the release in MakeRunSlot.
    const uint32_t page = slot * sizeof(Run) / kPageBytes;
    return (__atomic_load_n(&runTablePages[page / 32], __ATOMIC_ACQUIRE) >> (page % 32) & 1) != 0;
}

// Under the lock.
bool MakeRunSlot(uint32_t slot) {
    if (RunTablePageReady(slot)) return true;
    const uint32_t page = slot * sizeof(Run) / kPageBytes;
    // Committed before its bit is set; the other way round, a reader without the lock could touch
    // a page that is not there yet.
    if (!os::CommitReadWrite(reinterpret_cast<char*>(runs) + page * kPageBytes, kPageBytes))
        return false;
    __atomic_or_fetch(&runTablePages[page / 32], 1u << (page % 32), __ATOMIC_RELEASE);
    return true;
}

bool PageTaken(uint32_t page) { return (takenPages[page / 32] >> (page % 32) & 1) != 0; }

// Plain read-modify-write on shared words, so callers hold guardLock.
void MarkPages(uint32_t first, uint32_t count, bool taken) {
    for (uint32_t page = first; page < first + count; ++page) {
        if (taken)
            takenPages[page / 32] |= 1u << (page % 32);
        else
            takenPages[page / 32] &= ~(1u << (page % 32));
    }
}

// The lowest run of `need` free pages; pageCount when there is none. Whole
// taken words are stepped over. The lowest, so that the pages that released
// blocks leave committed are the next ones used.
uint32_t FindFreePages(uint32_t need) {
    uint32_t length = 0;
    for (uint32_t page = 0; page < pageCount; ++page) {
        // The bound keeps the skip inside the region when the last word is only partly used. The
        // loop's own increment supplies the 32nd page.
        if ((page & 31) == 0 && takenPages[page / 32] == 0xFFFFFFFFu && page + 32 <= pageCount) {
            page += 31;
            length = 0;
            continue;
        }
        // A taken page breaks the stretch. For a need of 3 with pages 5, 6 and 7 free, the count
        // reaches 3 at page 7 and the result is 7 + 1 - 3 = 5.
        if (PageTaken(page))
            length = 0;
        else if (++length == need)
            return page + 1 - need;
    }
    return pageCount;
}

// Under the lock: the region and its tables, reserved at the first guarded
// block. A refusal is final: no block is guarded then.
bool EnsureRegion() {
    if (region != nullptr) return true;
    if (reserveTried) return false;
    // Set before the attempt, so a failure below is not tried again on later allocations.
    reserveTried = true;
    const uint32_t pages = guardConfig.nBytes / kPageBytes;
    // Rounded first to whole 32-bit words and then to whole pages, so that the run table behind
    // the bitmap starts on a page boundary and can be committed page by page.
    const uint32_t bitmapBytes = RoundUp(RoundUp(pages, 32) / 8, kPageBytes);
    char* space = static_cast<char*>(os::ReserveAddressSpace(guardConfig.nBytes));
    char* tables =
        static_cast<char*>(os::ReserveAddressSpace(bitmapBytes + (pages / 2) * sizeof(Run)));
    // Only the bitmap is committed here; the run table and the region itself stay reserved until
    // runs need them. On any refusal, whichever reservation succeeded is returned.
    if (space == nullptr || tables == nullptr || !os::CommitReadWrite(tables, bitmapBytes)) {
        if (space != nullptr) os::ReleaseAddressSpace(space);
        if (tables != nullptr) os::ReleaseAddressSpace(tables);
        return false;
    }
    takenPages = reinterpret_cast<uint32_t*>(tables);
    runs = reinterpret_cast<Run*>(tables + bitmapBytes);
    pageCount = pages;
    region = space;
    guardLow = reinterpret_cast<uintptr_t>(space);
    // Stored last, with release, so that a reader who sees the span also sees the base and the
    // tables.
    __atomic_store_n(&guardSpan, pages * kPageBytes, __ATOMIC_RELEASE);
    return true;
}

// ---- A run's pages ----------------------------------------------------------
char* RunStart(const Run& run) { return region + run.nFirstPage * kPageBytes; }
// With bFront the no-access page comes first and the data follows it; otherwise the data comes
// first and the no-access page ends the run.
char* DataStart(const Run& run) { return RunStart(run) + (guardConfig.bFront ? kPageBytes : 0); }
uint32_t DataBytes(const Run& run) { return (run.nPages - 1) * kPageBytes; }
char* DataEnd(const Run& run) { return DataStart(run) + DataBytes(run); }

// `released` comes from the caller rather than from the run's state: CheckRun passes false for a
// run already marked released, so its story is told as a live block's.
BlockStory StoryOfRun(const Run& run, bool released) {
    if (!recordsConfig.bOn) return BlockStory{kRecordsOff, 0, 0, nullptr, nullptr};
    if (run.pAllocated == nullptr) return BlockStory{kNoRecord, 0, 0, nullptr, nullptr};
    return BlockStory{released ? kReleasedBlock : kLiveBlock, run.nNumber, run.nSize,
                      run.pAllocated, released ? run.pReleased : nullptr};
}

// The run whose pages hold `page`, live or released; null when none does.
// No lock: slots are complete before their state says so.
Run* RunHolding(uint32_t page) {
    // Walks down from the highest slot whose run could hold the page. For page 7 and a run of 4
    // pages from page 4, slot 3 is free and slot 2 matches, since 7 < 4 + 4.
    for (uint32_t slot = page / 2 + 1; slot-- > 0;) {
        // Slots on a table page that is not committed cannot be read and have never held a run.
        if (!RunTablePageReady(slot)) continue;
        Run& run = runs[slot];
        if (__atomic_load_n(&run.nState, __ATOMIC_ACQUIRE) == kRunFree || run.nFirstPage > page)
            continue;
        // The first run in use at or below the page decides: runs do not overlap, so any lower one
        // ends before this one starts.
        return page < run.nFirstPage + run.nPages ? &run : nullptr;
    }
    return nullptr;
}

// Under the lock: the oldest quarantined run gives its pages back.
void EvictOldest() {
    // The quarantine must not be empty; both callers test that first.
    Run& run = runs[quarantine[oldest]];
    oldest = (oldest + 1) % kGuardQuarantineBlocks;
    --quarantined;
    // Done while the pages are still marked taken, so no new block can have this address when its
    // heap record is removed.
    TakeHeapRecord(reinterpret_cast<void*>(run.nBlock));
    __atomic_store_n(&run.nState, kRunFree, __ATOMIC_RELEASE);
    MarkPages(run.nFirstPage, run.nPages, false);
}

void SayBudgetSpent() {
    // The exchange lets one thread through, so the line appears once however many allocations find
    // the region full.
    if (os::AtomicExchange(&budgetSaid, 1) != 0) return;
    EmitFormat(
        "korvane: guarded blocks: the budget of %u bytes is spent; later blocks are not guarded\n",
        guardConfig.nBytes);
}

// A run of `pages`, its pages taken and its slot made (its state still
// free); null when the region has no room even with the quarantine given
// back, or its memory was refused.
Run* TakeRun(uint32_t pages) {
    Lock(guardLock);
    if (!EnsureRegion()) {
        Unlock(guardLock);
        return nullptr;
    }
    // Quarantined runs are given up one at a time, oldest first, and only until the request fits,
    // so the others stay closed to late accesses for longer.
    uint32_t first;
    while ((first = FindFreePages(pages)) == pageCount && quarantined != 0) EvictOldest();
    Run* run = nullptr;
    // When the slot's page cannot be committed, no page has been marked yet and nothing needs
    // undoing.
    if (first != pageCount && MakeRunSlot(first / 2)) {
        MarkPages(first, pages, true);
        run = &runs[first / 2];
        // The state still reads free, so RunHolding passes over this half-filled slot; the bits
        // set above keep other threads from taking the pages.
        run->nFirstPage = first;
        run->nPages = pages;
    }
    Unlock(guardLock);
    // Said after the lock is dropped, and for lack of room only, not when committing the slot's
    // page was refused.
    if (first == pageCount) SayBudgetSpent();
    return run;
}

// For a run that never became live: its state is still free, so clearing the page bits is enough.
void GiveBack(Run& run) {
    Lock(guardLock);
    MarkPages(run.nFirstPage, run.nPages, false);
    Unlock(guardLock);
}

void* PlaceGuarded(uint32_t size, const void* frame, uint32_t family) {
    const uint32_t served = size != 0 ? size : 1;
    // A single block may take at most half the region. The limit also keeps the rounding below
    // from wrapping.
    if (served > guardConfig.nBytes / 2) return nullptr;
    // Rounding to 8 keeps a block that ends at the no-access page 8-byte aligned. With 4 KiB
    // pages, 100 bytes give a span of 104, one data page and a run of two; the block starts 3992
    // bytes into the data page, with 4 guard bytes behind it.
    const uint32_t span = RoundUp(served, 8);
    const uint32_t dataPages = RoundUp(span, kPageBytes) / kPageBytes;
    Run* run = TakeRun(dataPages + 1);
    if (run == nullptr) return nullptr;
    char* data = DataStart(*run);
    // Commits the data pages alone; the extra page is left without access, and that is what makes
    // an overrun fault. Pages reused from a released run become writable again here.
    if (!os::CommitReadWrite(data, dataPages * kPageBytes)) {
        GiveBack(*run);
        return nullptr;
    }
    char* block = guardConfig.bFront ? data : DataEnd(*run) - span;
    // Covers the space before the block; with bFront this is empty, as the block starts at the
    // data itself.
    FillGuard(data, static_cast<uint32_t>(block - data));
    FillBytes(block, kNewFillWord, served);
    FillGuard(block + served, static_cast<uint32_t>(DataEnd(*run) - (block + served)));
    InternedStack* stack = nullptr;
    // Without records the number is 0 and the stack null, and StoryOfRun then has no history to
    // tell.
    const uint32_t number = RecordsOn() ? TakeAllocationNumber(size, frame, &stack) : 0;
    RegisterHeapBlock(block, number, size, stack, family);
    run->nBlock = reinterpret_cast<uintptr_t>(block);
    run->nSize = size;
    run->nNumber = number;
    run->nFamily = static_cast<uint16_t>(family);
    run->pAllocated = stack;
    run->pReleased = nullptr;
    // Last, with release: from here on RunHolding can return the run, so all its other fields must
    // be in place.
    __atomic_store_n(&run->nState, kRunLive, __ATOMIC_RELEASE);
    return block;
}

// ---- The checked bytes --------------------------------------------------------
// Past the block up to its data's end, and before it from its data's start:
// each changed one is reported with the block's story.
void CheckRun(const Run& run) {
    char* block = reinterpret_cast<char*>(run.nBlock);
    const uint32_t size = run.nSize, served = size != 0 ? size : 1;
    const BlockStory story = StoryOfRun(run, false);
    const uint32_t checkedBytes = static_cast<uint32_t>(DataEnd(run) - block);
    // For a 100-byte block in a 104-byte span, 4 bytes are checked. If the second of them changed,
    // nFirst is 1 and the offset reported is 101.
    GuardDamage damage = CheckGuard(block + served, checkedBytes - served);
    if (KORVANE_UNLIKELY(damage.nChanged != 0))
        ReportBlockMisuse(kWritePastEnd, story,
                          "korvane: write past the end of the %u-byte block at 0x%08X (guarded "
                          "block, %u bytes): %u "
                          "%s changed, the first at offset %u\n",
                          size, AddressOf(block), checkedBytes, damage.nChanged,
                          BytesWord(damage.nChanged), served + damage.nFirst);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(DataStart(run));
    const uint32_t before = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(block) - data);
    if (KORVANE_LIKELY(CheckGuard(data, before).nChanged == 0)) return;
    uint32_t changed = 0, nearest = 0;
    // Counts outward from the block, so the first hit is the changed byte nearest to it. With the
    // bytes at -3 and -8 changed, the report says 2 bytes, the first at offset -3.
    for (uint32_t offset = 1; offset <= before; ++offset) {
        if (data[before - offset] == kGuardByte) continue;
        if (changed++ == 0) nearest = offset;
    }
    ReportBlockMisuse(kWritePastEnd, story,
                      "korvane: write before the start of the %u-byte block at 0x%08X: %u %s "
                      "changed, the first at "
                      "offset -%u\n",
                      size, AddressOf(block), changed, BytesWord(changed), nearest);
}

void ReportBadRelease(const void* address, const Run* run, uint32_t state, uint32_t family) {
    // Only the exact start of a released run counts as a second release; an address inside one
    // falls through to the interior test below.
    if (run != nullptr && state == kRunReleased &&
        run->nBlock == reinterpret_cast<uintptr_t>(address)) {
        if (KindOf(family) >= kFromMalloc)
            return ReportBlockMisuse(
                kDoubleFree, StoryOfRun(*run, true),
                "korvane: double free of 0x%08X: the guarded block (%u bytes) is already "
                "released; ignored\n",
                AddressOf(address), run->nSize);
        ReportBlockMisuse(
            kDoubleDelete, StoryOfRun(*run, true),
            "korvane: double delete of 0x%08X: the guarded block (%u bytes) is already released; "
            "ignored\n",
            AddressOf(address), run->nSize);
        return;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    // Strictly above the start and within the requested size. Guard bytes, space before the block
    // and pages of no run end in the general message.
    if (run != nullptr && at > run->nBlock &&
        at < run->nBlock + (run->nSize != 0 ? run->nSize : 1)) {
        ReportBlockMisuse(kInvalidDelete, StoryOfRun(*run, state == kRunReleased),
                          "korvane: invalid delete of 0x%08X: %u bytes into the guarded block at "
                          "0x%08X (%u bytes); "
                          "ignored\n",
                          AddressOf(address), static_cast<uint32_t>(at - run->nBlock),
                          static_cast<uint32_t>(run->nBlock), run->nSize);
        return;
    }
    ReportMisuse(
        kInvalidDelete,
        "korvane: invalid delete of 0x%08X: not a block that Korvane.dll handed out; ignored\n",
        AddressOf(address));
}

// ---- Settings -------------------------------------------------------------------
constexpr uint32_t kValueBytes = 1024;

bool ParseNumber(const char* text, uint32_t low, uint32_t high, uint32_t* number) {
    uint64_t value = 0;
    uint32_t digits = 0;
    for (; text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
        // Leaving as soon as the bound is passed keeps the next multiplication far from
        // overflowing 64 bits.
        if (value > high) return false;
    }
    // Empty text, trailing characters and values below the range are refused, and *number is
    // untouched, so ReadSetting's fallback stays in force.
    if (digits == 0 || text[digits] != '\0' || value < low) return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

// `fallback` is taken, and said, when the variable is set to anything else.
void ReadSetting(const char* name, uint32_t low, uint32_t high, const char* what, uint32_t fallback,
                 uint32_t* setting) {
    char value[kValueBytes];
    *setting = fallback;
    const os::EnvironmentValue read = os::ReadEnvironment(name, value, kValueBytes);
    // An unset or empty variable takes the fallback silently; one that was not read whole is
    // refused even if its beginning parses.
    if (read.nCharacters == 0 || (read.bWhole && ParseNumber(value, low, high, setting))) return;
    EmitFormat("korvane: %s=%s is not %s; the default %u is taken\n", name, value, what, fallback);
}

// Found under the lock, reported after it.
bool RunIsDamaged(const Run& run) {
    // Tests the same two stretches as CheckRun but writes nothing, so it can run while guardLock
    // is held.
    const char* block = reinterpret_cast<const char*>(run.nBlock);
    const uint32_t served = run.nSize != 0 ? run.nSize : 1;
    const char* data = DataStart(run);
    return CheckGuard(block + served, static_cast<uint32_t>(DataEnd(run) - block) - served)
                   .nChanged != 0 ||
           CheckGuard(data, static_cast<uint32_t>(block - data)).nChanged != 0;
}

}  // namespace

void* NewGuarded(uint32_t size, const void* frame, uint32_t family) {
    const uint32_t rate = guardConfig.nRate;
    if (rate == 0) {
        __atomic_store_n(&guardCountdown, kNoCountdown, __ATOMIC_RELAXED);
        return nullptr;
    }
    if (RecordsOn()) {
        if (CalledFromLibrary(
                frame)) {  // the library's own blocks take no number: look again at the next
            __atomic_store_n(&guardCountdown, 1u, __ATOMIC_RELAXED);
            return nullptr;
        }
        // The number this block would take decides, so with records on the guarded blocks are
        // multiples of the rate. At a rate of 100 with 250 handed out, 251 % 100 is 51 and the
        // countdown becomes 49, which leads to block 300.
        const uint32_t past = (HandedOutBlocks() + 1) % rate;
        if (past != 0) {
            __atomic_store_n(&guardCountdown, rate - past, __ATOMIC_RELAXED);
            return nullptr;
        }
    }
    // Restarted before placement, so an attempt that fails also waits a full interval for the
    // next.
    __atomic_store_n(&guardCountdown, rate, __ATOMIC_RELAXED);
    return PlaceGuarded(size, frame, family);
}

void ReleaseGuarded(void* block, const void* frame, uint32_t family, const char* releaser) {
    // The stack is captured before the lock is taken, which keeps the locked part short.
    InternedStack* released = RecordsOn() ? CallerStack(frame) : nullptr;
    Lock(guardLock);
    Run* run = RunHolding(
        static_cast<uint32_t>((reinterpret_cast<uintptr_t>(block) - guardLow) / kPageBytes));
    const uint32_t state = run != nullptr ? run->nState : uint32_t{kRunFree};
    const bool live = state == kRunLive && run->nBlock == reinterpret_cast<uintptr_t>(block);
    // Test and change happen under one lock, so of two threads releasing the same block one finds
    // it live and the other goes to ReportBadRelease.
    if (live) {
        run->pReleased = released;
        __atomic_store_n(&run->nState, kRunReleased, __ATOMIC_RELEASE);
    }
    Unlock(guardLock);
    if (!live) return ReportBadRelease(block, run, state, family);
    // As a heap block's (heap_checks.cpp): new against new[] only for the
    // client's recorded blocks. Every family's guarded block is released
    // alike, to the quarantine.
    const BlockStory story = StoryOfRun(*run, false);
    // A mismatch is reported, but the release still goes through.
    if (KORVANE_UNLIKELY(KindOf(run->nFamily) != KindOf(family)) &&
        (KindOf(run->nFamily) >= kFromMalloc || KindOf(family) >= kFromMalloc ||
         story.nKind == kLiveBlock))
        ReportMismatch(block, run->nFamily, releaser, story);
    MarkHeapReleased(block, released);
    // Must come before the pages are closed: reading the guard bytes afterwards would itself
    // fault.
    CheckRun(*run);
    // Also needed for reuse: a later, shorter run may get one of these data pages as its no-access
    // page, and nothing protects it again then.
    os::ProtectNoAccess(DataStart(*run), DataBytes(*run));
    // Until it is queued here the run cannot be evicted, which is why the steps above can use it
    // without the lock.
    Lock(guardLock);
    if (quarantined == kGuardQuarantineBlocks) EvictOldest();
    quarantine[(oldest + quarantined) % kGuardQuarantineBlocks] = run->nFirstPage / 2;
    ++quarantined;
    Unlock(guardLock);
}

bool ResizeGuarded(void* block, uint32_t size, uint32_t kind) {
    // A lock that is not obtained counts as a refusal, and the block stays as it was.
    if (!Lock(guardLock)) return false;
    Run* run = RunHolding(
        static_cast<uint32_t>((reinterpret_cast<uintptr_t>(block) - guardLow) / kPageBytes));
    char* start = static_cast<char*>(block);
    // Resizing happens in place or not at all, up to the end of the data pages. A 100-byte block
    // placed at the back can grow to 104 bytes; with bFront it can use the rest of its pages.
    const bool fits = run != nullptr && run->nState == kRunLive &&
                      run->nBlock == reinterpret_cast<uintptr_t>(block) &&
                      KindOf(run->nFamily) == kind &&
                      size <= static_cast<uint32_t>(DataEnd(*run) - start);
    if (fits) {
        const uint32_t old = run->nSize != 0 ? run->nSize : 1, served = size != 0 ? size : 1;
        if (served > old) FillBytes(start + old, kNewFillWord, served - old);
        // The guard is laid again from the new end in both directions; after shrinking, the bytes
        // cut off become guard bytes and are checked at release.
        FillGuard(start + served, static_cast<uint32_t>(DataEnd(*run) - (start + served)));
        run->nSize = size;
        ResizeHeapRecord(block, size);
    }
    Unlock(guardLock);
    return fits;
}

void CheckGuardedAtUnload() {
    if (region == nullptr) return;
    constexpr uint32_t kTries = 1000, kReported = 64;
    for (uint32_t tries = 0; !TryLock(guardLock); os::YieldTimeSlice())
        if (++tries == kTries) return;  // held by a thread that ended with the process
    // Damaged runs are copied, up to 64 of them, so that the reports can be written after the lock
    // is dropped.
    Run damaged[kReported];
    uint32_t found = 0;
    for (uint32_t slot = 0; slot < pageCount / 2 && found < kReported; ++slot)
        if (RunTablePageReady(slot) && runs[slot].nState == kRunLive && RunIsDamaged(runs[slot]))
            damaged[found++] = runs[slot];
    Unlock(guardLock);
    for (uint32_t i = 0; i < found; ++i) CheckRun(damaged[i]);
}

void LoadGuardSettings() {
    ReadSetting("KORVANE_GUARD_PAGES", 0, 0xFFFFFFFFu, "a number from 0 to 4294967295",
                kDefaultGuardRate, &guardConfig.nRate);
    ReadSetting("KORVANE_GUARD_BYTES", kMinGuardBytes, kMaxGuardBytes,
                "a number of bytes from 65536 to 1073741824", kDefaultGuardBytes,
                &guardConfig.nBytes);
    // Rounded down to whole pages: with 4 KiB pages, 70000 becomes 69632. The lower bound of the
    // setting keeps the result above zero.
    guardConfig.nBytes &= ~(kPageBytes - 1);
    uint32_t front = 0;
    ReadSetting("KORVANE_GUARD_FRONT", 0, 1, "0 or 1", 0, &front);
    guardConfig.bFront = front != 0;
    // Starts at the full rate, so the first allocations are not guarded unless the rate is 1.
    guardCountdown = guardConfig.nRate != 0 ? guardConfig.nRate : kNoCountdown;
}

// Takes no lock, because the fault handler calls it on a thread that may already hold guardLock.
// The result is a copy, and bFound is false for an address outside the region or in no run.
GuardedView FindGuarded(uintptr_t address) {
    GuardedView view{false, false, 0, 0, BlockStory{kNoRecord, 0, 0, nullptr, nullptr}};
    if (!IsGuardedAddress(reinterpret_cast<const void*>(address))) return view;
    const Run* run = RunHolding(static_cast<uint32_t>((address - guardLow) / kPageBytes));
    if (run == nullptr) return view;
    const bool released = __atomic_load_n(&run->nState, __ATOMIC_ACQUIRE) == kRunReleased;
    return GuardedView{true, released, run->nBlock, run->nSize, StoryOfRun(*run, released)};
}

}  // namespace korvane::pool::checked
