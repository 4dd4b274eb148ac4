// korvane-demo - a small program whose every new/delete goes through
// Korvane.dll: it builds a word index with the standard containers, then
// shows where its blocks came from and how the pool reuses them.
#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Korvane.h"

namespace {

// Korvane's pool is the one 384 MiB reservation of the process.
bool InPool(const void* p) {
    MEMORY_BASIC_INFORMATION info;
    // A free address has no AllocationBase to start from, so it is answered before that field is
    // used.
    if (!VirtualQuery(p, &info, sizeof info) || info.State == MEM_FREE) return false;
    char* base = static_cast<char*>(info.AllocationBase);
    SIZE_T total = 0;
    // VirtualQuery describes one run of pages of like state and protection, so a partly committed
    // reservation comes back in several pieces. The walk adds them up from the base and stops at
    // free space or at a neighbour with another AllocationBase.
    while (VirtualQuery(base + total, &info, sizeof info) && info.State != MEM_FREE &&
           info.AllocationBase == base)
        total += info.RegionSize;
    return total == 0x18000000;
}

// "heap" here means only that the block is not in the pool's reservation.
const char* Where(const void* p) { return InPool(p) ? "pool" : "heap"; }

const char kText[] =
    "the pool serves small requests on the owner thread and the heap serves "
    "everything else so the owner thread allocates without a lock and the other "
    "threads release into a deferred list that the owner drains";

}  // namespace

int main() {
    std::map<std::string, std::vector<int>> index;
    int position = 0;
    std::string word;
    // The loop has no end condition because the terminating null must pass through the body: it
    // files the last word, "drains", before the break.
    for (const char* c = kText;; ++c) {
        if (*c == ' ' || *c == '\0') {
            // The position advances only for a non-empty word, so it ends as the word count, 36
            // for this text.
            if (!word.empty()) index[word].push_back(position++);
            word.clear();
            if (*c == '\0') break;
        } else {
            word += *c;
        }
    }
    printf("word index: %u distinct words of %d\n", static_cast<unsigned>(index.size()), position);
    // Words seen at least three times are shown: "the" with 6 places and "owner" with 3.
    for (const auto& [w, places] : index)
        if (places.size() > 2) printf("  %-8s x%u (vector storage in the %s)\n", w.c_str(),
                                      static_cast<unsigned>(places.size()), Where(places.data()));

    void* small = operator new(24);
    printf("\noperator new(24)      -> %p, from the %s\n", small, Where(small));
    operator delete(small);
    // This request directly follows the release, so main asks for nothing in between that could
    // take the block.
    void* again = operator new(24);
    printf("after delete, new(24) -> %p, the same block (LIFO reuse): %s\n", again,
           again == small ? "yes" : "no");
    operator delete(again);

    void* big = operator new(100000);
    printf("operator new(100000)  -> %p, from the %s (above 32,768 bytes)\n", big, Where(big));
    operator delete(big);

    void* fromThread = nullptr;
    // The join ensures that fromThread is set before it is read below.
    std::thread([&] { fromThread = operator new(24); }).join();
    printf("new(24) on a second thread -> from the %s (only the owner uses the pool)\n",
           Where(fromThread));
    operator delete(fromThread);

    printf("\nsize classes:");
    // The bound is written out here and must not exceed the table's length.
    for (int i = 0; i < 24; ++i) printf(" %d", nDumbAllocBlockSizes[i]);
    printf("\n");
    return 0;
}
