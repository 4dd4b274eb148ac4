// registry.cpp - DebugRegister and DebugFree.
#include "tracker/registry.h"

#include <new>

#include "Korvane.h"
#include "tracker/user_frame.h"

namespace korvane::tracker {
namespace {

uint32_t AddressOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

template <class Map>
Map* NewMap() {
    void* memory = OperatorMemory::Allocate(sizeof(Map));
    if (memory == nullptr) return nullptr;
    Map* map = new (memory) Map;
    if (!map->Construct(kMapSizeHint)) {
        OperatorMemory::Release(memory);
        return nullptr;
    }
    return map;
}

template <class Map>
void DeleteMap(Map*& map) {
    if (map == nullptr) return;
    map->Destroy();
    map->~Map();
    OperatorMemory::Release(map);
    map = nullptr;
}

// Both maps, or neither: a half-made pair is undone. Runs with the busy
// flag held and the lock released.
bool CreateMaps(TrackerState& state) {
    state.pCache = NewMap<FrameVerdictCache>();
    state.pRegistry = state.pCache ? NewMap<AllocRegistry>() : nullptr;
    if (state.pRegistry == nullptr) DeleteMap(state.pCache);
    return state.pRegistry != nullptr;
}

void DestroyMaps(TrackerState& state) {
    DeleteMap(state.pRegistry);
    DeleteMap(state.pCache);
}

// With the busy flag held: the lock is released around the heavy work.
template <class Work>
void OutsideLock(TrackerState& state, Work work) {
    LeaveTracker(state.trackerLock);
    work();
    EnterTracker(state.trackerLock);
}

bool JudgeFrame(void* context, uint32_t returnAddress) {
    return IsUserFrame(*static_cast<TrackerState*>(context), returnAddress);
}

}  // namespace

void RegisterBlock(TrackerState& state, const FrameRecord* callerRecord, uint32_t size,
                   void* block) {
    if (!TakeBusyFlag(state.trackerLock)) return;
    if (state.pRegistry == nullptr) {
        bool created = false;
        OutsideLock(state, [&] { created = CreateMaps(state); });
        if (!created) return DropBusyFlag(state.trackerLock);
    }
    const uint32_t blamed = WalkToClientFrame(callerRecord, JudgeFrame, &state);
    if (AllocRecord* record = state.pRegistry->ValueFor(AddressOf(block), AllocRecord{0, 0})) {
        *record = AllocRecord{blamed, size};
    } else if (state.pRegistry->Size() == 0) {
        OutsideLock(state, [&] { DestroyMaps(state); });  // keep "a registry is never empty"
    }
    DropBusyFlag(state.trackerLock);
}

void ReleaseBlock(TrackerState& state, void* block) {
    if (block == nullptr) return;
    if (!ClaimRegistry(state)) return;  // busy, or nothing registered
    if (auto* node = state.pRegistry->Find(AddressOf(block))) state.pRegistry->Erase(node);
    if (state.pRegistry->Size() == 0) OutsideLock(state, [&] { DestroyMaps(state); });
    DropBusyFlag(state.trackerLock);
}

// Both entry points start the walk at the frame pointer that was current
// when they were entered: the one their own frame record links to.
void RegisterFromCaller(TrackerState& state, uint32_t size, void* block) {
    const FrameRecord* own = static_cast<const FrameRecord*>(__builtin_frame_address(0));
    RegisterBlock(state, own->pOuter, size, block);
}

}  // namespace korvane::tracker

void DebugRegister(unsigned int size, void* block) {
    using namespace korvane::tracker;
    const FrameRecord* own = static_cast<const FrameRecord*>(__builtin_frame_address(0));
    RegisterBlock(ProcessTracker(), own->pOuter, size, block);
}

void DebugFree(void* block) {
    korvane::tracker::ReleaseBlock(korvane::tracker::ProcessTracker(), block);
}
