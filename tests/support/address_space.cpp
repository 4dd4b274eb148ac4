/*
 * Answers questions about the process's address space by walking it with VirtualQuery, and can
 * fill it up so that a large reservation fails. The size queries share one walk over the regions
 * of a reservation, and pool reservations are recognised purely by their total size. The filling
 * side records each reservation in a static array, which the release function empties again;
 * neither is synchronised.
 */
#include "support/address_space.h"

#include <windows.h>

namespace korvane::test {

namespace {
// Reservations start on 64 KiB boundaries, so a 4 GiB address space cannot hold more than 65536.
// The array is static, so recording one needs no heap memory while address space runs out.
constexpr int kMaxHeld = 65536;
void* held[kMaxHeld];
int heldCount;
}  // namespace

void* ReservationBase(const void* address) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) == 0 || info.State == MEM_FREE) return nullptr;
    return info.AllocationBase;
}

namespace {
// Calls `visit` on each region of the reservation that holds `address`.
template <class Visit>
void ForEachRegionOfReservation(const void* address, Visit visit) {
    char* base = static_cast<char*>(ReservationBase(address));
    if (base == nullptr) return;
    MEMORY_BASIC_INFORMATION info;
    // Committing part of a reservation splits it into several regions with the same
    // AllocationBase; a different base means the neighbouring reservation has begun.
    for (char* at = base; VirtualQuery(at, &info, sizeof info) != 0 && info.State != MEM_FREE &&
                          info.AllocationBase == base;
         at += info.RegionSize)
        visit(info);
}
}  // namespace

uint32_t ReservationSize(const void* address) {
    uint32_t total = 0;
    ForEachRegionOfReservation(address, [&total](const MEMORY_BASIC_INFORMATION& region) {
        total += static_cast<uint32_t>(region.RegionSize);
    });
    return total;
}

uint32_t CommittedBytesOfReservation(const void* address) {
    uint32_t committed = 0;
    ForEachRegionOfReservation(address, [&committed](const MEMORY_BASIC_INFORMATION& region) {
        if (region.State == MEM_COMMIT) committed += static_cast<uint32_t>(region.RegionSize);
    });
    return committed;
}

bool InPoolReservation(const void* address) {
    return ReservationSize(address) == kPoolReservationBytes;
}

int CountPoolReservations() {
    int count = 0;
    char* at = reinterpret_cast<char*>(0x10000);
    MEMORY_BASIC_INFORMATION info;
    while (VirtualQuery(at, &info, sizeof info) != 0) {
        // Only the first region of a reservation starts at its AllocationBase, so one split into
        // many regions is counted once.
        if (info.State != MEM_FREE && info.AllocationBase == info.BaseAddress &&
            ReservationSize(at) == kPoolReservationBytes)
            ++count;
        char* next = static_cast<char*>(info.BaseAddress) + info.RegionSize;
        // Past the topmost region the address can wrap round to zero, which would restart the walk
        // for ever.
        if (next <= at) break;
        at = next;
    }
    return count;
}

int ExhaustAddressSpace(uint32_t bytes) {
    int made = 0;
    auto reserveWhilePossible = [&made](uint32_t piece) {
        while (heldCount < kMaxHeld) {
            void* p = VirtualAlloc(nullptr, piece, MEM_RESERVE, PAGE_NOACCESS);
            if (p == nullptr) return;
            held[heldCount++] = p;
            ++made;
        }
    };
    // Large pieces first so the loop ends quickly, then pieces of exactly
    // `bytes`: afterwards no free range of `bytes` is left, while smaller
    // ranges stay for the heap.
    for (uint32_t piece = 0x40000000; piece > bytes; piece /= 2) reserveWhilePossible(piece);
    // For 0x18000000 bytes the loop has tried 1 GiB and 512 MiB pieces and stopped at 256 MiB.
    reserveWhilePossible(bytes);
    return made;
}

void ReleaseAllReservations() {
    while (heldCount > 0) VirtualFree(held[--heldCount], 0, MEM_RELEASE);
}

}  // namespace korvane::test
