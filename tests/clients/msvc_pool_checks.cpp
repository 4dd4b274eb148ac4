// The exported data and the allocation operators, seen from MSVC code.
#include "msvc_checks.h"
#include "msvc_platform.h"

namespace msvc_client {
namespace {

constexpr size_t kPoolBytes = 0x18000000;  // 384 MiB
constexpr unsigned int kSmall = 24;        // one pool class
constexpr unsigned int kArray = 100;       // served by the 128-byte class
constexpr unsigned int kLarge = 40000;     // beyond the pool

struct Record24 {
    char bytes[kSmall];
};

// Escapes keep clang from eliding new/delete pairs of expressions.
void* volatile escape;

const char* poolBase;

// What the pool report sees in use: three small blocks and one taken after
// the other thread ran, the block that thread gave back (waiting on the
// deferred list), and two arrays.
void* heldSmall[4];
char* heldArrays[2];

size_t ReservationSize(const void* address) {
    MemoryRegion region;
    if (!VirtualQuery(address, &region, sizeof region) || region.state == kMemFree) return 0;
    const char* base = static_cast<const char*>(region.allocationBase);
    size_t total = 0;
    while (VirtualQuery(base + total, &region, sizeof region) && region.state != kMemFree &&
           region.allocationBase == base)
        total += region.regionSize;
    return total;
}

bool InPool(const void* block) {
    const char* at = static_cast<const char*>(block);
    return poolBase && at >= poolBase && at < poolBase + kPoolBytes;
}

// Three blocks released in order come back newest first.
unsigned int CheckScalarLifo() {
    void* blocks[3];
    for (void*& block : blocks) block = operator new(kSmall);
    if (blocks[0] == blocks[1] || blocks[1] == blocks[2] || blocks[0] == blocks[2]) return 13;
    for (void* block : blocks) operator delete(block);
    for (int i = 2; i >= 0; --i) {
        heldSmall[i] = operator new(kSmall);
        if (heldSmall[i] != blocks[i]) return 14;
    }
    return 0;
}

unsigned int CheckArrayLifo() {
    char* arrays[3];
    for (char*& array : arrays) escape = array = new char[kArray];
    if (!InPool(arrays[0]) || !InPool(arrays[1]) || !InPool(arrays[2])) return 15;
    for (char* array : arrays) delete[] array;
    char* again[3];
    for (int i = 2; i >= 0; --i) {
        escape = again[i] = new char[kArray];
        if (again[i] != arrays[i]) return 16;
    }
    delete[] again[0];
    heldArrays[0] = again[1];
    heldArrays[1] = again[2];
    return 0;
}

unsigned int CheckExpressionsUseThePool() {
    Record24* record = new Record24;
    escape = record;
    if (!InPool(record)) return 17;
    delete record;
    Record24* again = new Record24;
    escape = again;
    const bool reused = again == record;
    delete again;
    return reused ? 0 : 18;
}

unsigned int CheckLargeRequestsUseTheHeap() {
    void* large = operator new(kLarge);
    void* largeArray = operator new[](kLarge);
    const bool outside = large && largeArray && !InPool(large) && !InPool(largeArray);
    operator delete(large);
    operator delete[](largeArray);
    return outside ? 0 : 19;
}

// The other thread: heap service before and after DisableFastMemAlloc, and
// its release of one of the owner's pool blocks.
unsigned long __stdcall OtherThread(void* ownersBlock) {
    void* before = operator new(kSmall);
    DisableFastMemAlloc();
    void* after = operator new(kSmall);
    unsigned long result = 0;
    if (!before || InPool(before))
        result = 31;
    else if (!after || InPool(after))
        result = 32;
    operator delete(before);
    operator delete(after);
    operator delete(
        ownersBlock);  // to the deferred list: the owner drains it only every 4,096 releases
    return result;
}

unsigned int RunOtherThread(void* ownersBlock) {
    void* thread = CreateThread(nullptr, 0, &OtherThread, ownersBlock, 0, nullptr);
    if (!thread) return 30;
    WaitForSingleObject(thread, 0xFFFFFFFF);
    unsigned long code = 33;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return static_cast<unsigned int>(code);
}

}  // namespace

unsigned int CheckExportedData() {
    if (nDumbAllocBlockSizes[0] != 8 || nDumbAllocBlockSizes[1] != 16) return 1;
    // Then 1.5p and 2p for every power of two p from 16 to 16,384.
    for (int i = 2, p = 16; i < 24; i += 2, p *= 2)
        if (nDumbAllocBlockSizes[i] != p + p / 2 || nDumbAllocBlockSizes[i + 1] != 2 * p) return 2;
    const unsigned int* primes = _Stl_prime<bool>::_M_list;
    if (primes[0] != 13u || primes[29] != 4294967291u) return 3;
    for (int i = 1; i < 30; ++i)
        if (primes[i] <= primes[i - 1]) return 4;
    if (nBlameLinker != 0) return 5;
    nBlameLinker = 0x4B56;  // the client's word: we write it through the import, the DLL keeps it
    const bool kept = nBlameLinker == 0x4B56;
    nBlameLinker = 0;
    return kept ? 0 : 6;
}

unsigned int CheckOperators() {
    void* first = operator new(
        kSmall);  // the process's first pool request: this thread owns the pool
    if (!first) return 10;
    MemoryRegion region;
    VirtualQuery(first, &region, sizeof region);
    if (ReservationSize(first) != kPoolBytes) return 11;
    poolBase = static_cast<const char*>(region.allocationBase);
    operator delete(first);
    if (operator new(kSmall) != first) return 12;
    operator delete(first);
    if (unsigned int failed = CheckScalarLifo()) return failed;
    if (unsigned int failed = CheckArrayLifo()) return failed;
    if (unsigned int failed = CheckExpressionsUseThePool()) return failed;
    return CheckLargeRequestsUseTheHeap();
}

unsigned int CheckOtherThread() {
    void* handedOver = operator new(kSmall);
    if (!InPool(handedOver)) return 34;
    if (unsigned int failed = RunOtherThread(handedOver)) return failed;
    // The owner's pool service goes on; the handed-over block is not reused yet.
    void* next = operator new(kSmall);
    if (!InPool(next) || next == handedOver) return 35;
    operator delete(next);
    if (operator new(kSmall) != next) return 36;
    heldSmall[3] = next;
    return 0;
}

void ReleaseHeldBlocks() {
    for (void* block : heldSmall) operator delete(block);
    for (char* array : heldArrays) delete[] array;
}

}  // namespace msvc_client
