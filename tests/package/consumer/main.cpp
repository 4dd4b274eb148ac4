// consumer - links the installed Korvane::Korvane and checks that its
// allocations are Korvane's: a freed pool block comes straight back; and
// that a new of an over-aligned type gets its alignment. GCC for MinGW
// assumes 16-aligned memory from operator new, but what Korvane hands out
// beyond the pool (large requests, other threads' requests) comes from
// msvcrt's heap, 8-aligned.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Korvane.h"

namespace {

struct alignas(16) Vector4 {
    float lanes[4];
};
constexpr int kBeyondThePool = 32768 / sizeof(Vector4) + 1;

// Korvane's pool is one reservation of 384 MiB.
bool InPool(const void* p) {
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(p, &info, sizeof info) || info.State != MEM_COMMIT) return false;
    char* const base = static_cast<char*>(info.AllocationBase);
    std::size_t size = 0;
    for (char* at = base; VirtualQuery(at, &info, sizeof info) && info.AllocationBase == base;
         at += info.RegionSize)
        size += info.RegionSize;
    return size == (std::size_t{384} << 20);
}

bool Aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// Several of each, so that one 8-aligned block among them shows.
bool NewsAreAligned() {
    bool aligned = true;
    std::vector<std::unique_ptr<Vector4>> singles;
    std::vector<std::unique_ptr<Vector4[]>> arrays;
    for (int i = 0; i < 8; ++i) {
        singles.emplace_back(new Vector4{});
        arrays.emplace_back(new Vector4[kBeyondThePool + i]);
        aligned = aligned && Aligned16(singles.back().get()) && Aligned16(arrays.back().get());
    }
    std::vector<Vector4> vector(kBeyondThePool);
    return aligned && Aligned16(vector.data());
}

bool OverAlignedNewsAreAligned() {
    bool onOtherThread = false;
    std::thread([&] { onOtherThread = NewsAreAligned(); }).join();
    return NewsAreAligned() && onOtherThread;
}

}  // namespace

int main() {
    void* first = operator new(40);
    operator delete(first);
    void* again = operator new(40);
    if (again != first || !InPool(again) || nDumbAllocBlockSizes[23] != 32768) {
        std::puts("consumer: allocations do not come from Korvane");
        return 1;
    }
    operator delete(again);
    // The C++ library's own allocations and the nothrow form go the same way.
    const std::string text(100, 'k');
    std::unique_ptr<int> nothrow(new (std::nothrow) int(7));
    if (!InPool(text.data()) || !InPool(nothrow.get())) {
        std::puts("consumer: std::string or new (std::nothrow) does not use Korvane's pool");
        return 1;
    }
    if (!OverAlignedNewsAreAligned()) {
        std::puts("consumer: a new of an alignas(16) type is not 16-aligned");
        return 1;
    }
    std::puts("consumer: ok");
    return 0;
}
