// tracker_view.h - a test-only view of a tracker the test owns: its maps'
// inner consistency, its lock, and a copy of the registry.
#ifndef KORVANE_TEST_TRACKER_VIEW_H
#define KORVANE_TEST_TRACKER_VIEW_H

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <utility>

#include "tracker/tracker_state.h"

namespace tracker_view {

using korvane::tracker::AddressMap;
using korvane::tracker::AllocRecord;
using korvane::tracker::TrackerState;

// Block address -> (blamed address, size).
using Registry = std::map<uint32_t, std::pair<uint32_t, uint32_t>>;

inline uint32_t Addr(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// No thread holds the critical section (it is a CRITICAL_SECTION).
inline bool LockIsFree(const korvane::tracker::TrackerLock& lock) {
    static_assert(sizeof(CRITICAL_SECTION) == sizeof lock.lock.storage);
    const auto* section = reinterpret_cast<const CRITICAL_SECTION*>(lock.lock.storage);
    return lock.nSetUpState != 2 ||
           (section->RecursionCount == 0 && section->OwningThread == nullptr);
}

inline bool IsTablePrime(uint32_t n) {
    for (unsigned int prime : _Stl_prime<bool>::_M_list)
        if (prime == n) return true;
    return false;
}

// Every node is found again by its key (so it sits in its key's bucket and
// no node of the same key comes before it), and the count is the number of
// nodes iteration reaches.
template <class Value>
::testing::AssertionResult MapIsConsistent(const AddressMap<Value>& map, const char* name) {
    if (!IsTablePrime(map.BucketCount()))
        return ::testing::AssertionFailure() << name << ": bucket count " << map.BucketCount();
    uint32_t reached = 0;
    bool found = true;
    uint32_t lost = 0;
    map.ForEach([&](const typename AddressMap<Value>::Node& node) {
        ++reached;
        if (map.Find(node.nKey) != &node) found = false, lost = node.nKey;
    });
    if (!found)
        return ::testing::AssertionFailure()
               << name << ": node of key " << lost << " not found by its key";
    if (reached != map.Size())
        return ::testing::AssertionFailure()
               << name << ": " << reached << " nodes, count " << map.Size();
    return ::testing::AssertionSuccess();
}

// What must hold whenever no tracker call is under way.
inline ::testing::AssertionResult IsAtRest(const TrackerState& state) {
    if (state.trackerLock.bBusy) return ::testing::AssertionFailure() << "busy flag left set";
    if (!LockIsFree(state.trackerLock)) return ::testing::AssertionFailure() << "lock left held";
    if ((state.pRegistry == nullptr) != (state.pCache == nullptr))
        return ::testing::AssertionFailure() << "one map without the other";
    if (state.pRegistry == nullptr) return ::testing::AssertionSuccess();
    if (state.pRegistry->Size() == 0)
        return ::testing::AssertionFailure() << "an empty registry was kept";
    auto registry = MapIsConsistent(*state.pRegistry, "registry");
    if (!registry) return registry;
    return MapIsConsistent(*state.pCache, "cache");
}

// A copy of the registry; call it while no tracker call is under way.
inline Registry Snapshot(const TrackerState& state) {
    Registry copy;
    if (state.pRegistry)
        state.pRegistry->ForEach([&](const auto& node) {
            copy[node.nKey] = {node.value.nBlamed, node.value.nSize};
        });
    return copy;
}

// Tears down whatever maps a test left behind.
inline void Discard(TrackerState& state) {
    if (state.pRegistry) {
        state.pRegistry->Destroy();
        delete state.pRegistry;
        state.pRegistry = nullptr;
    }
    if (state.pCache) {
        state.pCache->Destroy();
        delete state.pCache;
        state.pCache = nullptr;
    }
}

}  // namespace tracker_view

#endif  // KORVANE_TEST_TRACKER_VIEW_H
