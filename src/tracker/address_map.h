// address_map.h - the tracker's hash table keyed by a 32-bit address.
//
// Chained buckets; the hash is the key itself, the bucket key mod bucket
// count. Bucket counts come from the exported prime table: the first prime
// not below the wanted size. Before every insertion the map grows when the
// new element count would exceed the bucket count, moving its nodes (not
// copying them) head-first into the new array. A new node always becomes
// the head of its chain. Erasing never shrinks the bucket array.
//
// All memory comes from `Memory` (by default the library's own operators):
// each node is one allocation, each bucket array one array allocation. When
// memory is refused the operation fails and the map stays as it was.
// The map takes no lock; its users guard it.
#ifndef KORVANE_ADDRESS_MAP_H
#define KORVANE_ADDRESS_MAP_H

#include <stddef.h>
#include <stdint.h>

#include "Korvane.h"

namespace korvane::tracker {

// The library's allocation operators, called so that a null result is seen.
struct OperatorMemory {
    static void* Allocate(size_t bytes) { return ::operator new(bytes); }
    static void Release(void* block) { ::operator delete(block); }
    static void* AllocateArray(size_t bytes) { return ::operator new[](bytes); }
    static void ReleaseArray(void* block) { ::operator delete[](block); }
};

constexpr uint32_t kPrimeCount =
    sizeof _Stl_prime<bool>::_M_list / sizeof _Stl_prime<bool>::_M_list[0];
static_assert(kPrimeCount == 30, "the exported prime table has 30 bucket counts");

// The first prime of the table not below n; the last one for larger n.
inline uint32_t PrimeFor(uint32_t n) {
    const unsigned int* primes = _Stl_prime<bool>::_M_list;
    uint32_t low = 0, high = kPrimeCount - 1;
    while (low < high) {
        uint32_t mid = (low + high) / 2;
        if (primes[mid] < n)
            low = mid + 1;
        else
            high = mid;
    }
    return primes[low];
}

template <class Value>
struct AddressMapNode {
    AddressMapNode* pNext;
    uint32_t nKey;
    Value value;
};

template <class Value, class Memory = OperatorMemory>
class AddressMap {
public:
    using Node = AddressMapNode<Value>;

    // Makes an empty map with the prime for `hint` buckets; false when the
    // bucket array cannot be had (the map is then unusable and empty).
    bool Construct(uint32_t hint) {
        nElementCount = 0;
        ppBuckets = NewBuckets(PrimeFor(hint));
        nBucketCount = ppBuckets ? PrimeFor(hint) : 0;
        return ppBuckets != nullptr;
    }

    // Frees every node, bucket by bucket and along each chain, then the array.
    void Destroy() {
        for (uint32_t b = 0; b < nBucketCount; ++b) {
            for (Node* node = ppBuckets[b]; node != nullptr;) {
                Node* next = node->pNext;
                Memory::Release(node);
                node = next;
            }
        }
        if (ppBuckets != nullptr) Memory::ReleaseArray(ppBuckets);
        ppBuckets = nullptr;
        nBucketCount = nElementCount = 0;
    }

    Node* Find(uint32_t key) const {
        for (Node* node = ppBuckets[key % nBucketCount]; node != nullptr; node = node->pNext)
            if (node->nKey == key) return node;
        return nullptr;
    }

    // The value under `key`, inserting `initial` when there is none; null
    // when memory for the insertion was refused (nothing changed then).
    Value* ValueFor(uint32_t key, const Value& initial) {
        if (Node* found = Find(key)) return &found->value;
        Node* node = static_cast<Node*>(Memory::Allocate(sizeof(Node)));
        if (node == nullptr) return nullptr;
        if (!GrowFor(nElementCount + 1)) {
            Memory::Release(node);
            return nullptr;
        }
        node->nKey = key;
        node->value = initial;
        Node*& head = ppBuckets[key % nBucketCount];
        node->pNext = head;
        head = node;
        ++nElementCount;
        return &node->value;
    }

    // Unlinks and frees the node; a node not found in its chain is left alone.
    void Erase(Node* target) {
        for (Node** link = &ppBuckets[target->nKey % nBucketCount]; *link != nullptr;
             link = &(*link)->pNext) {
            if (*link == target) {
                *link = target->pNext;
                Memory::Release(target);
                --nElementCount;
                return;
            }
        }
    }

    // Visits nodes by ascending bucket index, each chain from its head.
    template <class Visit>
    void ForEach(Visit visit) const {
        for (uint32_t b = 0; b < nBucketCount; ++b)
            for (Node* node = ppBuckets[b]; node != nullptr; node = node->pNext) visit(*node);
    }

    uint32_t Size() const { return nElementCount; }
    uint32_t BucketCount() const { return nBucketCount; }

private:
    static Node** NewBuckets(uint32_t count) {
        if (count > UINT32_MAX / sizeof(Node*)) return nullptr;  // beyond 32-bit memory
        Node** buckets = static_cast<Node**>(Memory::AllocateArray(count * sizeof(Node*)));
        if (buckets != nullptr)
            for (uint32_t b = 0; b < count; ++b) buckets[b] = nullptr;
        return buckets;
    }

    bool GrowFor(uint32_t wanted) {
        if (wanted <= nBucketCount) return true;
        const uint32_t count = PrimeFor(wanted);
        Node** grown = NewBuckets(count);
        if (grown == nullptr) return false;
        for (uint32_t b = 0; b < nBucketCount; ++b) {
            while (Node* node = ppBuckets[b]) {
                ppBuckets[b] = node->pNext;
                Node*& head = grown[node->nKey % count];
                node->pNext = head;
                head = node;
            }
        }
        Memory::ReleaseArray(ppBuckets);
        ppBuckets = grown;
        nBucketCount = count;
        return true;
    }

    Node** ppBuckets;
    uint32_t nBucketCount;
    uint32_t nElementCount;
};

}  // namespace korvane::tracker

#endif  // KORVANE_ADDRESS_MAP_H
