// heap_watch.cpp - see heap_watch.h.
#include "checked/heap_watch.h"

#include <stddef.h>
#include <string.h>

#include <new>

#include "module/compiler.h"
#include "module/platform.h"
#include "checked/alloc_records.h"
#include "checked/block_fill.h"
#include "checked/guard_pages.h"
#include "checked/heap_registry.h"
#include "checked/heap_checks.h"
#include "checked/hot_checks.h"
#include "checked/misuse_report.h"
#include "checked/own_operators.h"
#include "checked/report_output.h"
#include "checked/side_arena.h"
#include "checked/spin_lock.h"
#include "pool/pool_layout.h"
#include "pool/process_pool.h"

namespace korvane::pool::checked {
namespace {

bool EndsWithDll(const char* name) {
    const size_t n = strlen(name);
    return n >= 4 && strcmp(name + n - 4, ".dll") == 0;
}

uint32_t AddressOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

constexpr int kNoMemory = 12;  // ENOMEM

// ---- The run-time DLLs whose heaps are watched ---------------------------
struct Runtime {
    void* pBase;
    void* pHeap;  // its heap, for the test of the run-time's own blocks
    void* (*pMalloc)(size_t);
    void* (*pRealloc)(void*, size_t);
    void (*pFree)(void*);
    size_t (*pMsize)(void*);
    void* (*pExpand)(void*, size_t);
    void* (*pAlignedMalloc)(size_t, size_t);
    void (*pAlignedFree)(void*);
    void* (*pAlignedRealloc)(void*, size_t, size_t);
    size_t (*pAlignedMsize)(void*, size_t, size_t);
    int* (*pErrno)();
};

Runtime runtimes[kWatchedRuntimes];
uint32_t runtimeCount;  // published after the entry is whole
SpinLock runtimeLock;

template <class F>
F Export(void* base, const char* name) {
    return reinterpret_cast<F>(os::ExportedFunction(base, name));
}

// The entry of the run-time DLL at `base`, made on first sight; -1 when it
// has no malloc and free of its own, or every entry is taken.
int RuntimeIndex(void* base) {
    const uint32_t count = __atomic_load_n(&runtimeCount, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < count; ++i)
        if (runtimes[i].pBase == base) return static_cast<int>(i);
    if (!Lock(runtimeLock)) return -1;  // at exit, held by a thread that ExitProcess ended
    int index = -1;
    for (uint32_t i = 0; i < runtimeCount; ++i)
        if (runtimes[i].pBase == base) index = static_cast<int>(i);
    if (index < 0 && runtimeCount < kWatchedRuntimes) {
        Runtime& r = runtimes[runtimeCount];
        r.pBase = base;
        r.pMalloc = Export<void* (*)(size_t)>(base, "malloc");
        r.pRealloc = Export<void* (*)(void*, size_t)>(base, "realloc");
        r.pFree = Export<void (*)(void*)>(base, "free");
        r.pMsize = Export<size_t (*)(void*)>(base, "_msize");
        r.pExpand = Export<void* (*)(void*, size_t)>(base, "_expand");
        r.pAlignedMalloc = Export<void* (*)(size_t, size_t)>(base, "_aligned_malloc");
        r.pAlignedFree = Export<void (*)(void*)>(base, "_aligned_free");
        r.pAlignedRealloc = Export<void* (*)(void*, size_t, size_t)>(base, "_aligned_realloc");
        r.pAlignedMsize = Export<size_t (*)(void*, size_t, size_t)>(base, "_aligned_msize");
        r.pErrno = Export<int* (*)()>(base, "_errno");
        if (auto heapHandle = Export<intptr_t (*)()>(base, "_get_heap_handle"))
            r.pHeap = reinterpret_cast<void*>(heapHandle());
        if (r.pMalloc != nullptr && r.pFree != nullptr && r.pRealloc != nullptr) {
            index = static_cast<int>(runtimeCount);
            __atomic_store_n(&runtimeCount, runtimeCount + 1, __ATOMIC_RELEASE);
        }
    }
    Unlock(runtimeLock);
    return index;
}

void SetErrno(const Runtime& r, int value) {
    if (r.pErrno != nullptr) *r.pErrno() = value;
}

// ---- The C++ run-time's own allocation functions --------------------------
// A libstdc++ (or libc++) DLL's operator new calls malloc without a frame
// record of its own: the walk from malloc's frame would name operator new,
// then skip its caller. Its caller's return address lies on the stack
// between the two frame records; it is found there, and the record's
// first frame is the user's call of new.
constexpr uint32_t kCppRuntimes = 4;
os::ImageRange cppRuntimes[kCppRuntimes];
uint32_t cppRuntimeCount;

bool InCppRuntime(uintptr_t address) {
    for (uint32_t i = 0; i < __atomic_load_n(&cppRuntimeCount, __ATOMIC_ACQUIRE); ++i)
        if (address - cppRuntimes[i].nLow < cppRuntimes[i].nHigh - cppRuntimes[i].nLow) return true;
    return false;
}

// Where the call that returns to `address` went: E8 rel32 (through an
// import thunk, FF 25, when it leads to one), or FF 15 through an import
// slot; 0 when the bytes before it are no such call.
uintptr_t CallTarget(uintptr_t address) {
    if (address < 0x10000 || os::ModuleOfAddress(address) == nullptr ||
        os::IsUnreadable(reinterpret_cast<const void*>(address - 6), 6))
        return 0;
    const uint8_t* code = reinterpret_cast<const uint8_t*>(address);
    const uintptr_t* slot = nullptr;
    uintptr_t target = 0;
    if (code[-5] == 0xE8) {
        target = address + *reinterpret_cast<const int32_t*>(code - 4);
        const uint8_t* thunk = reinterpret_cast<const uint8_t*>(target);
        if (os::IsUnreadable(thunk, 6)) return 0;
        if (thunk[0] == 0xFF && thunk[1] == 0x25)
            slot = *reinterpret_cast<const uintptr_t* const*>(thunk + 2);
    } else if (code[-6] == 0xFF && code[-5] == 0x15) {
        slot = *reinterpret_cast<const uintptr_t* const*>(code - 4);
    }
    if (slot != nullptr) target = os::IsUnreadable(slot, 4) ? 0 : *slot;
    return target;
}

// The C++ run-time's function that holds `inside` is small (operator new):
// a call to a start at most 4 KiB before it is a call of that function.
bool CallsFunctionHolding(uintptr_t returnAddress, uintptr_t inside) {
    const uintptr_t target = CallTarget(returnAddress);
    return target != 0 && target <= inside && inside - target < 4096;
}

struct FrameRecord {
    const FrameRecord* pNext;
    uintptr_t nReturn;
};

// The frame record to walk from: `frame` itself, or `made` standing in for
// it with the C++ run-time's frame left out.
const void* UserFrame(const void* frame, FrameRecord* made) {
    const FrameRecord* own = static_cast<const FrameRecord*>(frame);
    if (KORVANE_LIKELY(!InCppRuntime(own->nReturn))) return frame;
    const uintptr_t* from = reinterpret_cast<const uintptr_t*>(own + 1);
    const uintptr_t* to = reinterpret_cast<const uintptr_t*>(own->pNext);
    uintptr_t low, high;
    os::InlineStackBounds(&low, &high);
    if (reinterpret_cast<uintptr_t>(to) <= reinterpret_cast<uintptr_t>(from) ||
        reinterpret_cast<uintptr_t>(to) > high)
        return frame;
    for (const uintptr_t* at = from; at < to && at < from + 64; ++at)
        if (!InCppRuntime(*at) && CallsFunctionHolding(*at, own->nReturn)) {
            *made = FrameRecord{own->pNext, *at};
            return made;
        }
    return frame;
}

// A loaded image's SizeOfImage, from its headers in place.
uint32_t ImageSize(const void* base) {
    const uint8_t* image = static_cast<const uint8_t*>(base);
    const uint8_t* headers = image + *reinterpret_cast<const uint32_t*>(image + 0x3C);
    return *reinterpret_cast<const uint32_t*>(headers + 24 + 56);  // SizeOfImage
}

void NoteCppRuntime(void* base, const char* name) {
    const bool cpp = (strncmp(name, "libstdc++", 9) == 0 || strncmp(name, "libc++", 6) == 0) &&
                     EndsWithDll(name);
    if (!cpp || cppRuntimeCount == kCppRuntimes) return;
    const uint32_t size = ImageSize(base);
    cppRuntimes[cppRuntimeCount] =
        os::ImageRange{reinterpret_cast<uintptr_t>(base), reinterpret_cast<uintptr_t>(base) + size};
    __atomic_store_n(&cppRuntimeCount, cppRuntimeCount + 1, __ATOMIC_RELEASE);
}

// ---- Modules' own operator new and delete ---------------------------------
// Written inside the loader only (a module's watch), each entry whole before
// the count that publishes it.
struct OwnOperator {
    uintptr_t nLow;
    uintptr_t nHigh;
    uint32_t nForm;  // OperatorForm
};
constexpr uint32_t kOwnOperators = 64;
OwnOperator ownOperators[kOwnOperators];
uint32_t ownOperatorCount;
// The images that hold an own operator delete: only a free called from
// their code is looked at.
constexpr uint32_t kDeleteModules = 16;
os::ImageRange deleteModules[kDeleteModules];
uint32_t deleteModuleCount;

// The module's own operators, from its exports or else its file's symbol
// table; none for a stripped module, whose new's blocks stay malloc's.
void NoteOwnOperators(void* base) {
    const uint32_t size = ImageSize(base);
    OperatorRange found[16];
    uint32_t count = FindOperatorsInExports(static_cast<const uint8_t*>(base), size, found, 16);
    if (count == 0) {
        os::FileView file;
        if (os::MapImageFile(base, &file))
            count = FindOperatorsInSymbols(file.pData, file.nSize, found, 16);
        os::UnmapImageFile(file);
    }
    const uintptr_t low = reinterpret_cast<uintptr_t>(base);
    bool deletes = false;
    for (uint32_t i = 0; i < count && ownOperatorCount < kOwnOperators; ++i) {
        if (found[i].nStart >= found[i].nEnd || found[i].nEnd > size) continue;
        ownOperators[ownOperatorCount] =
            OwnOperator{low + found[i].nStart, low + found[i].nEnd, found[i].nForm};
        __atomic_store_n(&ownOperatorCount, ownOperatorCount + 1, __ATOMIC_RELEASE);
        deletes |= found[i].nForm != kOperatorNew;
    }
    if (!deletes || deleteModuleCount == kDeleteModules) return;
    deleteModules[deleteModuleCount] = os::ImageRange{low, low + size};
    __atomic_store_n(&deleteModuleCount, deleteModuleCount + 1, __ATOMIC_RELEASE);
}

// The own operator whose code holds `address` (or, `start`, begins there).
const OwnOperator* OwnOperatorAt(uintptr_t address, bool start) {
    const uint32_t count = __atomic_load_n(&ownOperatorCount, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < count; ++i) {
        const OwnOperator& own = ownOperators[i];
        if (start ? address == own.nLow : address - own.nLow < own.nHigh - own.nLow) return &own;
    }
    return nullptr;
}

// A malloc called from a module's own operator new: its block's kind. One
// load when no module has one, else a compare or two an operator.
uint32_t ServedKind(const void* frame) {
    if (KORVANE_LIKELY(__atomic_load_n(&ownOperatorCount, __ATOMIC_RELAXED) == 0))
        return kFromMalloc;
    const OwnOperator* own = OwnOperatorAt(static_cast<const FrameRecord*>(frame)->nReturn, false);
    return own != nullptr && own->nForm == kOperatorNew ? kFromModuleNew : kFromMalloc;
}

uint32_t DeleteKind(const OwnOperator* own) {
    if (own == nullptr || own->nForm == kOperatorNew) return kFromMalloc;
    return own->nForm == kOperatorDelete ? kFromNew : kFromNewArray;
}

// A free's caller: inside a module's own operator delete, or just after a
// call of one (which reached free by a jump). Classified once a call site:
// the table's word is the address's upper bits, the kind and a mark, at its
// lower 12 bits, one word so that no reader sees half of another's store.
constexpr uint32_t kCallSites = 4096;
uint32_t freeCallers[kCallSites];

KORVANE_NOINLINE uint32_t ClassifyFreeCaller(uintptr_t address) {
    const uint32_t count = __atomic_load_n(&deleteModuleCount, __ATOMIC_ACQUIRE);
    bool inModule = false;
    for (uint32_t i = 0; i < count; ++i)
        inModule |=
            address - deleteModules[i].nLow < deleteModules[i].nHigh - deleteModules[i].nLow;
    if (!inModule) return kFromMalloc;
    uint32_t kind = DeleteKind(OwnOperatorAt(address, false));
    if (kind == kFromMalloc) kind = DeleteKind(OwnOperatorAt(CallTarget(address), true));
    __atomic_store_n(&freeCallers[address % kCallSites],
                     static_cast<uint32_t>(address & ~uintptr_t{kCallSites - 1}) | kind << 1 | 1u,
                     __ATOMIC_RELAXED);
    return kind;
}

// The releaser's kind of a free: kFromMalloc, or delete's or delete[]'s.
// One load when no module has an own operator delete; else a call site's
// word compared, the first time a look at its code.
uint32_t FreeKind(const void* frame) {
    if (KORVANE_LIKELY(__atomic_load_n(&deleteModuleCount, __ATOMIC_RELAXED) == 0))
        return kFromMalloc;
    const uintptr_t address = static_cast<const FrameRecord*>(frame)->nReturn;
    const uint32_t word = __atomic_load_n(&freeCallers[address % kCallSites], __ATOMIC_RELAXED);
    if ((word & 1) != 0 && (word & ~(kCallSites - 1)) == (address & ~uintptr_t{kCallSites - 1}))
        return word >> 1 & 7;
    return ClassifyFreeCaller(address);
}

// ---- Watched blocks --------------------------------------------------------
// 0xCD over the request; a small one by plain stores, which cost less than
// the string store's start. The run-time's blocks are 8-byte aligned and
// their guard is written after the fill: a small request is filled in
// whole pairs of words, up to 7 bytes into the guard.
inline void FillRequest(void* block, uint32_t size) {
    if (size > kSmallBlockBytes) return FillBytes(block, kNewFillWord, size);
    FillNew(block, (size + 7) & ~7u);
}

// `frame` is the watched function's own frame record: the record's first
// frame is its caller.
void* Serve(uint32_t r, size_t size, const void* frame, bool zero) {
    const uint32_t family = FamilyOf(ServedKind(frame), r);
    FrameRecord made;
    frame = UserFrame(frame, &made);
    // Every so many blocks on guarded pages of their own, as new's, which
    // keep their family as a heap block does.
    if (GuardDue() && size <= 0x7FFFFFFFu)
        if (void* guarded = checked::NewGuarded(static_cast<uint32_t>(size), frame, family)) {
            if (zero) memset(guarded, 0, size);
            return guarded;
        }
    void* block = runtimes[r].pMalloc(hooks::HeapRequest(static_cast<uint32_t>(size)));
    if (block == nullptr) return nullptr;
    if (zero)
        memset(block, 0, size);
    else
        FillRequest(block, static_cast<uint32_t>(size));
    HandOutHeapBlock(block, static_cast<uint32_t>(size), frame, family);
    return block;
}

void* ServeAligned(uint32_t r, size_t size, size_t alignment, const void* frame) {
    if (runtimes[r].pAlignedMalloc == nullptr) return nullptr;
    void* block =
        runtimes[r].pAlignedMalloc(hooks::HeapRequest(static_cast<uint32_t>(size)), alignment);
    if (block == nullptr) return nullptr;
    FillRequest(block, static_cast<uint32_t>(size));
    HandOutHeapBlock(block, static_cast<uint32_t>(size), frame, FamilyOf(kFromAlignedMalloc, r));
    return block;
}

KORVANE_COLD void RefuseInvalidFree(const void* block) {
    ReportMisuse(kInvalidFree,
                 "korvane: invalid free of 0x%08X: not a block of the C run-time heap; ignored\n",
                 AddressOf(block));
}

// A block of operator new's pool given to the run-time's functions: named
// (but to a module's own delete of its form, as operator delete names it),
// then released by the form that made it (which reports it if it is not
// live).
void ReleasePoolBlock(void* block, uint32_t releasing, const char* releaser) {
    const BlockStory story = PoolBlockStory(block);
    const uint32_t kind = PoolBlockKind(block);
    if (story.nKind != kReleasedBlock && kind != releasing &&
        (releasing >= kFromMalloc || story.nKind == kLiveBlock))
        ReportMismatch(block, FamilyOf(kind, 0), releaser, story);
    if (kind == kFromNewArray) return ::operator delete[](block);
    ::operator delete(block);
}

void Release(uint32_t r, void* block, const void* frame, uint32_t kind, const char* releaser) {
    if (block == nullptr) return;
    if (IsPoolAddress(processPool, block)) return ReleasePoolBlock(block, kind, releaser);
    if (KORVANE_UNLIKELY(IsGuardedAddress(block)))
        return ReleaseGuarded(block, frame, FamilyOf(kind, r), releaser);
    switch (ReleaseWatchedBlock(block, frame, FamilyOf(kind, r), releaser)) {
    case kReleaseDone:
        return;
    case kReleaseToHeap:
        return os::HeapFree(block);
    case kReleaseUnknown:
        break;
    }
    // The run-time's own blocks (made inside it, or before the watch) go
    // back to it unremarked; an aligned one cannot be told from a wild
    // pointer, and neither can anything once a record was refused.
    const Runtime& runtime = runtimes[r];
    if (kind == kFromAlignedMalloc) {
        if (runtime.pAlignedFree != nullptr) runtime.pAlignedFree(block);
        return;
    }
    if (!HeapRegistryComplete() || os::HeapHoldsBlock(runtime.pHeap, block))
        return runtime.pFree(block);
    RefuseInvalidFree(block);
}

// The bytes a live block holds, for a copy; false when it is not one.
bool LiveSize(const void* block, uint32_t* size) {
    if (IsPoolAddress(processPool, block)) {
        const BlockStory story = PoolBlockStory(block);
        *size = story.nSize;
        return story.nKind == kLiveBlock;
    }
    const HeapView view = LookUpHeapBlock(block);
    *size = view.story.nSize;
    return view.nFound == kHeapLive;
}

void* Resize(uint32_t r, void* block, size_t size, const void* frame, bool zeroNew) {
    if (block == nullptr) return Serve(r, size, frame, zeroNew);
    if (size == 0) {  // msvcrt's: the block is released, null returned
        Release(r, block, frame, kFromMalloc, "realloc");
        return nullptr;
    }
    uint32_t old = 0;
    if (!LiveSize(block, &old)) {
        if (!IsPoolAddress(processPool, block) && LookUpHeapBlock(block).nFound == kHeapUnknown &&
            (!HeapRegistryComplete() || os::HeapHoldsBlock(runtimes[r].pHeap, block)))
            return runtimes[r].pRealloc(block, size);      // the run-time's own
        Release(r, block, frame, kFromMalloc, "realloc");  // reported there
        return nullptr;
    }
    void* fresh = Serve(r, size, frame, false);
    if (fresh == nullptr) return nullptr;  // the old block stays as it was
    memcpy(fresh, block, old < size ? old : size);
    if (zeroNew && size > old) memset(static_cast<char*>(fresh) + old, 0, size - old);
    Release(r, block, frame, kFromMalloc, "realloc");
    return fresh;
}

// The block keeps its place and takes `size` bytes: its record the new
// size, new bytes 0xCD, the guard behind the new end. A heap block grows
// within what its run-time block holds, or what that run-time's _expand
// gives it in place; a guarded one within its data pages.
bool ExpandInPlace(void* block, uint32_t size) {
    if (IsGuardedAddress(block)) return ResizeGuarded(block, size, kFromMalloc);
    const HeapView view = LookUpHeapBlock(block);
    if (view.nFound != kHeapLive || KindOf(view.nFamily) != kFromMalloc ||
        size > 0xFFFFFFFFu - kHeapGuardBytes)
        return false;
    const Runtime& runtime = runtimes[RuntimeOf(view.nFamily)];
    char* start = static_cast<char*>(block);
    const uint32_t old = view.story.nSize, need = size + kHeapGuardBytes;
    if (size > old) {
        const size_t held = runtime.pMsize != nullptr ? runtime.pMsize(block) : 0;
        if (held < need && (runtime.pExpand == nullptr || runtime.pExpand(block, need) == nullptr))
            return false;
        FillBytes(start + old, kNewFillWord, size - old);
    }
    FillGuard(start + size, kHeapGuardBytes);
    return ResizeHeapRecord(block, size);
}

bool ProductOverflows(const Runtime& runtime, size_t count, size_t each, size_t* bytes) {
    if (each != 0 && count > static_cast<size_t>(-1) / each) {
        SetErrno(runtime, kNoMemory);
        return true;
    }
    *bytes = count * each;
    return false;
}

// ---- The watched functions, one set per run-time -------------------------
#define KORVANE_FRAME __builtin_frame_address(0)

template <uint32_t R>
KORVANE_NOINLINE void* __cdecl WatchedMalloc(size_t size) {
    return Serve(R, size, KORVANE_FRAME, false);
}

template <uint32_t R>
KORVANE_NOINLINE void* __cdecl WatchedCalloc(size_t count, size_t each) {
    size_t bytes;
    if (ProductOverflows(runtimes[R], count, each, &bytes)) return nullptr;
    return Serve(R, bytes, KORVANE_FRAME, true);
}

template <uint32_t R>
KORVANE_NOINLINE void* __cdecl WatchedRealloc(void* block, size_t size) {
    return Resize(R, block, size, KORVANE_FRAME, false);
}

template <uint32_t R>
KORVANE_NOINLINE void* __cdecl WatchedRecalloc(void* block, size_t count, size_t each) {
    size_t bytes;
    if (ProductOverflows(runtimes[R], count, each, &bytes)) return nullptr;
    return Resize(R, block, bytes, KORVANE_FRAME, true);
}

template <uint32_t R>
KORVANE_NOINLINE void __cdecl WatchedFree(void* block) {
    const void* frame = KORVANE_FRAME;
    const uint32_t kind = FreeKind(frame);
    Release(R, block, frame, kind,
            kind == kFromMalloc ? "free"
            : kind == kFromNew  ? "delete"
                                : "delete[]");
}

template <uint32_t R>
KORVANE_NOINLINE char* __cdecl WatchedStrdup(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t bytes = strlen(text) + 1;
    void* copy = Serve(R, bytes, KORVANE_FRAME, false);
    if (copy != nullptr) memcpy(copy, text, bytes);
    return static_cast<char*>(copy);
}

template <uint32_t R>
KORVANE_NOINLINE wchar_t* __cdecl WatchedWcsdup(const wchar_t* text) {
    if (text == nullptr) return nullptr;
    size_t units = 0;
    while (text[units] != L'\0') ++units;
    const size_t bytes = (units + 1) * sizeof(wchar_t);
    void* copy = Serve(R, bytes, KORVANE_FRAME, false);
    if (copy != nullptr) memcpy(copy, text, bytes);
    return static_cast<wchar_t*>(copy);
}

template <uint32_t R>
KORVANE_NOINLINE size_t __cdecl WatchedMsize(void* block) {
    const HeapView view = block != nullptr ? LookUpHeapBlock(block) : HeapView{kHeapUnknown, {}, 0};
    if (view.nFound != kHeapUnknown) return view.story.nSize;  // the requested size
    return runtimes[R].pMsize != nullptr ? runtimes[R].pMsize(block) : static_cast<size_t>(-1);
}

// A live watched block of malloc's kin changes its size where it is, as
// the run-time's _expand does (ExpandInPlace); anything else gives null,
// as when a block cannot grow: new's blocks, a released one.
template <uint32_t R>
KORVANE_NOINLINE void* __cdecl WatchedExpand(void* block, size_t size) {
    if (block != nullptr && !IsPoolAddress(processPool, block) && !IsGuardedAddress(block) &&
        LookUpHeapBlock(block).nFound == kHeapUnknown && runtimes[R].pExpand != nullptr)
        return runtimes[R].pExpand(block, size);  // the run-time's own
    if (block != nullptr && size <= 0x7FFFFFFFu &&
        ExpandInPlace(block, static_cast<uint32_t>(size)))
        return block;
    SetErrno(runtimes[R], kNoMemory);
    return nullptr;
}

template <uint32_t R>
KORVANE_NOINLINE void* __cdecl WatchedAlignedMalloc(size_t size, size_t alignment) {
    return ServeAligned(R, size, alignment, KORVANE_FRAME);
}

template <uint32_t R>
KORVANE_NOINLINE void __cdecl WatchedAlignedFree(void* block) {
    Release(R, block, KORVANE_FRAME, kFromAlignedMalloc, "_aligned_free");
}

template <uint32_t R>
KORVANE_NOINLINE void* __cdecl WatchedAlignedRealloc(void* block, size_t size, size_t alignment) {
    const void* frame = KORVANE_FRAME;
    if (block == nullptr) return ServeAligned(R, size, alignment, frame);
    const HeapView view = LookUpHeapBlock(block);
    if (view.nFound == kHeapUnknown && runtimes[R].pAlignedRealloc != nullptr)
        return runtimes[R].pAlignedRealloc(block, size, alignment);  // the run-time's own
    if (size == 0 || view.nFound != kHeapLive) {
        Release(R, block, frame, kFromAlignedMalloc, "_aligned_realloc");
        return nullptr;
    }
    void* fresh = ServeAligned(R, size, alignment, frame);
    if (fresh == nullptr) return nullptr;
    memcpy(fresh, block, view.story.nSize < size ? view.story.nSize : size);
    Release(R, block, frame, kFromAlignedMalloc, "_aligned_realloc");
    return fresh;
}

template <uint32_t R>
KORVANE_NOINLINE size_t __cdecl WatchedAlignedMsize(void* block, size_t alignment, size_t offset) {
    const HeapView view = block != nullptr ? LookUpHeapBlock(block) : HeapView{kHeapUnknown, {}, 0};
    if (view.nFound != kHeapUnknown) return view.story.nSize;
    return runtimes[R].pAlignedMsize != nullptr
               ? runtimes[R].pAlignedMsize(block, alignment, offset)
               : static_cast<size_t>(-1);
}

#undef KORVANE_FRAME

struct WatchedName {
    const char* szName;
    void* functions[kWatchedRuntimes];
};

#define KORVANE_WATCHED(name, function)                                                      \
    WatchedName {                                                                            \
        name, {                                                                              \
            reinterpret_cast<void*>(&function<0>), reinterpret_cast<void*>(&function<1>),    \
                reinterpret_cast<void*>(&function<2>), reinterpret_cast<void*>(&function<3>) \
        }                                                                                    \
    }

const WatchedName kWatched[] = {
    KORVANE_WATCHED("malloc", WatchedMalloc),
    KORVANE_WATCHED("calloc", WatchedCalloc),
    KORVANE_WATCHED("realloc", WatchedRealloc),
    KORVANE_WATCHED("free", WatchedFree),
    KORVANE_WATCHED("_strdup", WatchedStrdup),
    KORVANE_WATCHED("strdup", WatchedStrdup),
    KORVANE_WATCHED("_wcsdup", WatchedWcsdup),
    KORVANE_WATCHED("_msize", WatchedMsize),
    KORVANE_WATCHED("_expand", WatchedExpand),
    KORVANE_WATCHED("_recalloc", WatchedRecalloc),
    KORVANE_WATCHED("_aligned_malloc", WatchedAlignedMalloc),
    KORVANE_WATCHED("_aligned_free", WatchedAlignedFree),
    KORVANE_WATCHED("_aligned_realloc", WatchedAlignedRealloc),
    KORVANE_WATCHED("_aligned_msize", WatchedAlignedMsize),
};

#undef KORVANE_WATCHED

bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

const WatchedName* FindWatched(const char* name) {
    for (const WatchedName& watched : kWatched)
        if (SameText(watched.szName, name)) return &watched;
    return nullptr;
}

}  // namespace

const char* FamilyName(uint32_t family) {
    static const char* const kNames[] = {"new", "new[]", "malloc", "_aligned_malloc", "new"};
    return KindOf(family) <= kFromModuleNew ? kNames[KindOf(family)] : "?";
}

int RuntimeEntryForTest(void* base) { return RuntimeIndex(base); }
volatile uint32_t& RuntimeLockForTest() { return runtimeLock.nHeld; }

void ReleaseToRuntime(uint32_t family, void* block) {
    const uint32_t kind = KindOf(family);
    if (kind < kFromMalloc) return os::HeapFree(block);
    const Runtime& runtime = runtimes[RuntimeOf(family)];
    if (kind == kFromAlignedMalloc) return runtime.pAlignedFree(block);
    runtime.pFree(block);
}

}  // namespace korvane::pool::checked

// ---- The redirection ------------------------------------------------------
namespace korvane::pool::checked {
namespace {

WatchMode watchMode;
bool watching;

bool StartsWith(const char* text, const char* start) {
    while (*start != '\0' && *text == *start) ++text, ++start;
    return *start == '\0';
}

bool EndsWith(const char* text, const char* end) {
    const size_t a = strlen(text), b = strlen(end);
    return a >= b && SameText(text + a - b, end);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A DLL name as an import names it (any case) or a module's file name.
bool IsRuntimeName(const char* name) {
    char lower[64];
    size_t n = 0;
    for (; name[n] != '\0' && n + 1 < sizeof lower; ++n) lower[n] = LowerAscii(name[n]);
    lower[n] = '\0';
    return SameText(lower, "msvcrt.dll") || SameText(lower, "ucrtbase.dll") ||
           StartsWith(lower, "api-ms-win-crt-") ||
           (StartsWith(lower, "msvcr") && EndsWith(lower, ".dll"));
}

// A slot redirected, and what it held.
struct Redirect {
    void** ppSlot;
    void* pOld;
};
constexpr uint32_t kRedirectsPerBlock = 500;
struct RedirectBlock {
    RedirectBlock* pNext;
    uint32_t nCount;
    Redirect redirects[kRedirectsPerBlock];
};
Arena redirectArena;
RedirectBlock* redirects;  // the newest block first; written inside the loader only

bool NoteRedirect(void** slot, void* old) {
    if (redirects == nullptr || redirects->nCount == kRedirectsPerBlock) {
        RedirectBlock* block =
            static_cast<RedirectBlock*>(TakeFromArena(redirectArena, sizeof(RedirectBlock)));
        if (block == nullptr) return false;
        block->pNext = redirects;
        redirects = block;
    }
    redirects->redirects[redirects->nCount++] = Redirect{slot, old};
    return true;
}

bool Redirected(void** slot, void* value) {
    void* old = *slot;
    if (old == value || !NoteRedirect(slot, old)) return false;
    if (os::WriteCodeWord(slot, value)) return true;
    --redirects->nCount;
    return false;
}

void* WatchedGetProcAddressFunction();

// The verbose line: each module and the names redirected in it.
constexpr uint32_t kLineBytes = 4096;
char watchLine[kLineBytes];
uint32_t watchLineLength;

void AddToLine(const char* text) {
    while (*text != '\0' && watchLineLength + 1 < kLineBytes)
        watchLine[watchLineLength++] = *text++;
    watchLine[watchLineLength] = '\0';
}

// A PE image's import directory, read in place.
const uint8_t* ImportDirectory(const uint8_t* base) {
    const uint8_t* headers = base + *reinterpret_cast<const uint32_t*>(base + 0x3C);
    if (*reinterpret_cast<const uint32_t*>(headers) != 0x00004550) return nullptr;  // "PE\0\0"
    const uint8_t* optional = headers + 24;
    if (*reinterpret_cast<const uint16_t*>(optional) != 0x10B) return nullptr;  // PE32
    if (*reinterpret_cast<const uint32_t*>(optional + 92) < 2)
        return nullptr;  // NumberOfRvaAndSizes
    const uint32_t rva = *reinterpret_cast<const uint32_t*>(optional + 96 + 8);
    return rva != 0 ? base + rva : nullptr;
}

// The name a PE image's export directory gives it; null when none.
const char* ExportName(const uint8_t* base) {
    const uint8_t* headers = base + *reinterpret_cast<const uint32_t*>(base + 0x3C);
    const uint8_t* optional = headers + 24;
    if (*reinterpret_cast<const uint16_t*>(optional) != 0x10B ||
        *reinterpret_cast<const uint32_t*>(optional + 92) < 1)
        return nullptr;
    const uint32_t rva = *reinterpret_cast<const uint32_t*>(optional + 96);
    return rva != 0 ? reinterpret_cast<const char*>(
                          base + *reinterpret_cast<const uint32_t*>(base + rva + 12))
                    : nullptr;
}

// The modules of the start-up's pass. Under Wine the loader notifies a DLL
// that the program imports at the DLL's initialisation, after that pass:
// such a module is not listed a second time.
constexpr uint32_t kStartModules = 512;
void* startModules[kStartModules];
uint32_t startModuleCount;

bool SeenAtStart(void* base) {
    for (uint32_t i = 0; i < startModuleCount; ++i)
        if (startModules[i] == base) return true;
    return false;
}

// Redirects the module's imports of the watched names (and of
// GetProcAddress); the names redirected join the verbose line. False, the
// line left to its caller, when nothing was redirected and the module was
// before: every watched import already held the watched function, or it
// was in the start-up's pass.
bool RedirectImports(uint8_t* base) {
    const uint8_t* descriptor = ImportDirectory(base);
    uint32_t count = 0, already = 0;
    for (; descriptor != nullptr && *reinterpret_cast<const uint32_t*>(descriptor + 12) != 0;
         descriptor += 20) {
        const uint32_t* names = reinterpret_cast<const uint32_t*>(
            base + *reinterpret_cast<const uint32_t*>(descriptor));
        void** slots =
            reinterpret_cast<void**>(base + *reinterpret_cast<const uint32_t*>(descriptor + 16));
        if (names == reinterpret_cast<const uint32_t*>(base))
            continue;  // no name table: bound by ordinal only
        const bool runtime = IsRuntimeName(reinterpret_cast<const char*>(
            base + *reinterpret_cast<const uint32_t*>(descriptor + 12)));
        for (uint32_t i = 0; names[i] != 0; ++i) {
            if ((names[i] & 0x80000000u) != 0) continue;  // by ordinal
            const char* name = reinterpret_cast<const char*>(base + names[i] + 2);
            void* value = nullptr;
            if (runtime) {
                const WatchedName* watched = FindWatched(name);
                const int index =
                    watched != nullptr
                        ? RuntimeIndex(os::ModuleOfAddress(reinterpret_cast<uintptr_t>(slots[i])))
                        : -1;
                if (index >= 0) value = watched->functions[index];
            } else if (SameText(name, "GetProcAddress") &&
                       slots[i] == os::GetProcAddressFunction()) {
                value = WatchedGetProcAddressFunction();
            }
            if (value != nullptr && slots[i] == value) ++already;
            if (value == nullptr || !Redirected(&slots[i], value)) continue;
            AddToLine(count++ == 0 ? " (" : ", ");
            AddToLine(name);
        }
    }
    if (count == 0 && (already != 0 || SeenAtStart(base))) return false;
    AddToLine(count != 0 ? ")" : " (nothing redirected)");
    return true;
}

// A module that imports Korvane's operators has none of its own.
bool ImportsFromThisModule(const uint8_t* base) {
    uintptr_t low, high;
    os::OwnModuleRange(&low, &high);
    for (const uint8_t* descriptor = ImportDirectory(base);
         descriptor != nullptr && *reinterpret_cast<const uint32_t*>(descriptor + 12) != 0;
         descriptor += 20) {
        const uintptr_t* slots = reinterpret_cast<const uintptr_t*>(
            base + *reinterpret_cast<const uint32_t*>(descriptor + 16));
        if (slots[0] - low < high - low) return true;
    }
    return false;
}

// Whether the module is one whose imports are watched; its name then.
bool IsWatchedModule(void* base, char* name, uint32_t room) {
    uintptr_t low, high;
    os::OwnModuleRange(&low, &high);
    if (reinterpret_cast<uintptr_t>(base) == low) return false;
    bool inSystemFolder = false;
    if (!os::ModuleNameOf(base, name, room, &inSystemFolder)) return false;
    return !inSystemFolder && !IsRuntimeName(name);
}

// A module redirected before is left off the verbose line.
void WatchModule(void* base, bool first) {
    char name[260];
    if (!IsWatchedModule(base, name, sizeof name)) return;
    const uint32_t before = watchLineLength;
    if (!first) AddToLine("; ");
    AddToLine(name);
    if (!RedirectImports(static_cast<uint8_t*>(base))) {
        watchLineLength = before;
        watchLine[before] = '\0';
        return;
    }
    NoteCppRuntime(base, name);
    if (!ImportsFromThisModule(static_cast<const uint8_t*>(base))) NoteOwnOperators(base);
}

void OnModuleLoaded(void* base) {
    if (!__atomic_load_n(&watching, __ATOMIC_ACQUIRE)) return;
    watchLineLength = 0;
    AddToLine("korvane: heap watch: ");
    const uint32_t start = watchLineLength;
    WatchModule(base, true);
    if (watchMode == kWatchVerbose && watchLineLength != start) {
        AddToLine("\n");
        Emit(watchLine);
    }
}

void* __stdcall WatchedGetProcAddress(void* module, const char* name) {
    void* function = os::ExportedFunction(module, name);
    if (function == nullptr || reinterpret_cast<uintptr_t>(name) < 0x10000) return function;
    const WatchedName* watched = FindWatched(name);
    if (watched == nullptr || !__atomic_load_n(&watching, __ATOMIC_ACQUIRE)) return function;
    void* owner = os::ModuleOfAddress(reinterpret_cast<uintptr_t>(function));
    const char* exportName =
        owner != nullptr ? ExportName(static_cast<const uint8_t*>(owner)) : nullptr;
    const int index = exportName != nullptr && IsRuntimeName(exportName) ? RuntimeIndex(owner) : -1;
    return index >= 0 ? watched->functions[index] : function;
}

void* WatchedGetProcAddressFunction() { return reinterpret_cast<void*>(&WatchedGetProcAddress); }

}  // namespace

void StartHeapWatch(WatchMode mode) {
    watchMode = mode;
    if (mode == kWatchOff) return;
    const uint32_t count = os::LoadedModules(startModules, kStartModules);
    watchLineLength = 0;
    AddToLine("korvane: heap watch: ");
    const uint32_t start = watchLineLength;
    for (uint32_t i = 0; i < count; ++i) WatchModule(startModules[i], watchLineLength == start);
    startModuleCount = count < kStartModules ? count : kStartModules;
    __atomic_store_n(&watching, true, __ATOMIC_RELEASE);
    os::WatchModuleLoads(OnModuleLoaded);
    if (mode == kWatchVerbose) {
        AddToLine("\n");
        Emit(watchLine);
    }
}

void StopHeapWatch() {
    __atomic_store_n(&watching, false, __ATOMIC_RELEASE);
    os::StopWatchingModuleLoads();
    for (RedirectBlock* block = redirects; block != nullptr; block = block->pNext)
        for (uint32_t i = block->nCount; i-- > 0;)
            os::WriteCodeWord(block->redirects[i].ppSlot, block->redirects[i].pOld);
    redirects = nullptr;
}

}  // namespace korvane::pool::checked
