// heap_watch.h - the checked DLL's watch over the C run-time heap: the
// run-time's heap functions that each loaded module imports (malloc,
// calloc, realloc, free, _strdup, _wcsdup, _msize, _expand, _recalloc and
// the _aligned_ family) are redirected to watched ones, which serve the
// block from the same run-time and give it what operator new's heap blocks
// have (heap_checks.h): a record, 0xCD (zero for calloc), the guard, the
// quarantine at its release.
//
// The modules: the program and every DLL but this one, the run-time DLLs
// (msvcrt.dll, ucrtbase.dll, api-ms-win-crt-*, msvcr*.dll) and the
// system's own DLLs (those in the system folder, whose blocks are not the
// client's and which the reports' own symbol calls run through). Their
// import slots are written at this module's load and, for a DLL loaded
// later, from the loader's DLL notification: plain memory writes, no load
// and no lock waited for inside the loader. GetProcAddress imported by a
// watched module gives the watched function for these names in a run-time
// DLL. At unload every slot gets its old value back.
//
// Each heap block knows its family, as FamilyOf packs it: what made it
// (new, new[], malloc and its kin, _aligned_malloc) and, for the run-time's
// functions, which run-time DLL it came from, whose free it goes back to.
#ifndef KORVANE_CHECKED_HEAP_WATCH_H
#define KORVANE_CHECKED_HEAP_WATCH_H

#include <stdint.h>

namespace korvane::pool::checked {

enum FamilyKind : uint32_t {
    kFromNew,
    kFromNewArray,
    kFromMalloc,  // kWatchedFamilies (alloc_records.h)
    kFromAlignedMalloc,
};

constexpr uint32_t kWatchedRuntimes = 4;

inline uint32_t FamilyOf(uint32_t kind, uint32_t runtime) { return kind | runtime << 4; }
inline uint32_t KindOf(uint32_t family) { return family & 15; }
inline uint32_t RuntimeOf(uint32_t family) { return family >> 4; }
// "new", "new[]", "malloc", "_aligned_malloc".
const char* FamilyName(uint32_t family);

// The block goes back to the heap that made it.
void ReleaseToRuntime(uint32_t family, void* block);

enum WatchMode : uint32_t {
    kWatchOff,
    kWatchOn,
    kWatchVerbose,  // one line lists each module's redirected imports
};

// At load, once the settings are read.
void StartHeapWatch(WatchMode mode);
// At unload: every redirected slot gets its old value back.
void StopHeapWatch();

// Unit tests: the run-time table's entry for the run-time DLL at `base`, as
// the watch finds or makes it (-1: none, or given up at exit), and the
// table's lock word.
int RuntimeEntryForTest(void* base);
volatile uint32_t& RuntimeLockForTest();

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_HEAP_WATCH_H
