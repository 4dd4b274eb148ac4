// pool_scenarios.exe SCENARIO - first-request situations that need a process
// in which nothing has allocated yet. Exits 0 when the scenario holds;
// otherwise prints what failed on stderr and exits 1.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Korvane.h"
#include "support/address_space.h"
#include "support/debug_capture.h"

using namespace korvane::test;

namespace {

int failures = 0;
HANDLE startSignal;

DWORD WINAPI AllocateSixteen(void* slot) {
    *static_cast<void**>(slot) = operator new(16);
    return 0;
}

constexpr int kRacers = 16;
LONG served;

// Each ends only once every racer was served: an owner that ended before
// the last one asked would hand it the pool.
DWORD WINAPI AllocateAtSignal(void* slot) {
    WaitForSingleObject(startSignal, INFINITE);
    *static_cast<void**>(slot) = operator new(64);
    InterlockedIncrement(&served);
    while (served < kRacers) Sleep(1);
    return 0;
}

void* AllocateOnNewThread() {
    void* block = nullptr;
    HANDLE t = CreateThread(nullptr, 0, AllocateSixteen, &block, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    return block;
}

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Several threads make their first pool request at one moment.
void Race() {
    constexpr int kThreads = kRacers;
    void* blocks[kThreads] = {};
    startSignal = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[kThreads];
    for (int t = 0; t < kThreads; ++t)
        threads[t] = CreateThread(nullptr, 0, AllocateAtSignal, &blocks[t], 0, nullptr);
    Sleep(20);
    served = 0;
    SetEvent(startSignal);
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    int pooled = 0;
    for (void* b : blocks) {
        Check(b != nullptr, "every racing thread is served");
        pooled += InPoolReservation(b);
    }
    Check(CountPoolReservations() == 1, "one reservation");
    Check(pooled == 1, "exactly one racing thread became the owner");
}

// No 384 MiB range is left when the first request comes.
void Refused() {
    ExhaustAddressSpace(kPoolReservationBytes);
    DebugCapture capture;
    void* first = operator new(16);
    void* second = operator new(16);
    ReleaseAllReservations();
    void* third = operator new(16);
    void* other = AllocateOnNewThread();
    auto messages = capture.Messages();
    Check(messages.size() == 1 &&
              messages[0] == "Fast memory manager failed to find contigous memory block\n",
          "the failure message, exactly once");
    Check(first != nullptr && second != nullptr && third != nullptr && other != nullptr,
          "requests are served by the heap");
    Check(CountPoolReservations() == 0, "no reservation is tried again");
    for (void* p : {first, second, third, other}) operator delete(p);
}

// A thread that switched itself off before the pool exists still becomes owner.
void DisableFirst() {
    DisableFastMemAlloc();
    void* p = operator new(16);
    Check(InPoolReservation(p), "the first requester owns the pool");
    operator delete(p);
    Check(operator new(16) == p, "and keeps being served from it");
}

// A first request above 32,768 bytes makes nobody the owner.
void LargeFirst() {
    void* big = operator new(40000);
    Check(big != nullptr && CountPoolReservations() == 0, "large first request reserves nothing");
    void* fromThread = AllocateOnNewThread();
    Check(InPoolReservation(fromThread), "the thread with the first pool request owns the pool");
    void* mine = operator new(16);
    Check(InPoolReservation(mine), "that thread ended: the main thread's request takes the pool");
    operator delete(big);
    operator delete(mine);
}

constexpr int kOwnerBlocks = 20000;
void* ownerBlocks[kOwnerBlocks];

DWORD WINAPI MakeOwnerBlocks(void*) {
    for (void*& block : ownerBlocks)
        block = operator new(31);  // as the work below: one class, whose drain takes them back
    return 0;
}

// The report's lines that give a utilisation: every one 0 (no block live).
bool AllUnused(const std::vector<std::string>& lines) {
    int rated = 0;
    for (const std::string& line : lines) {
        const size_t at = line.find("utilisation = ");
        if (at == std::string::npos) continue;
        ++rated;
        if (line.compare(at, 16, "utilisation = 0,") != 0) {
            fprintf(stderr, "got: %s", line.c_str());
            return false;
        }
    }
    return rated >= 2;
}

// The owner is a short-lived thread: it makes 20,000 blocks and ends. The
// main thread releases them (onto the deferred list: it is not the owner),
// and works on: its first pool request takes the pool, with those blocks.
void OwnerEnds() {
    HANDLE owner = CreateThread(nullptr, 0, MakeOwnerBlocks, nullptr, 0, nullptr);
    WaitForSingleObject(owner, INFINITE);
    CloseHandle(owner);
    Check(InPoolReservation(ownerBlocks[0]), "the thread's blocks are pool blocks");
    for (void* block : ownerBlocks) operator delete(block);
    void* work[1000];
    for (void*& block : work)
        block = operator new(31);  // the 32-byte class in both DLLs (the checked one adds a byte)
    Check(InPoolReservation(work[0]), "the main thread is the owner now");
    for (void* block : work) operator delete(block);
    DebugCapture capture;
    DumpMemoryBlockUtilization();
    Check(AllUnused(capture.Messages()), "the report shows every class 0% used");
}

// The exported report on the process's own pool: the first 100 requests of
// 7 bytes take the 100 highest blocks of chunk 0's first slab (7, so that
// the checked DLL's byte of slack keeps them in the 8-byte class too).
void Report() {
    void* blocks[100];
    for (void*& b : blocks) b = operator new(7);
    DebugCapture capture;
    DumpMemoryBlockUtilization();
    auto lines = capture.Messages();
    const char* expected[] = {
        "memory blocks utilisation stats:\n",
        "chunk = 0; size = 8; allocated = 65536, free = 64736; utilisation = 1.2207, fragmentation "
        "= 0.0976562\n",
        "Total allocated = 65536, free = 64736, utilisation = 1.2207, fragmentation = 0.00101725\n",
        "Total bytes in used pages = 4096\n",
    };
    Check(lines.size() == 4, "four report lines");
    for (size_t i = 0; i < lines.size() && i < 4; ++i) {
        if (lines[i] != expected[i]) fprintf(stderr, "got: %s", lines[i].c_str());
        Check(lines[i] == expected[i], expected[i]);
    }
    for (void* b : blocks) operator delete(b);
}

}  // namespace

int main(int argc, char** argv) {
    if (CountPoolReservations() != 0) {
        fprintf(stderr, "the pool was reserved before main\n");
        return 1;
    }
    const char* scenario = argc > 1 ? argv[1] : "";
    if (!strcmp(scenario, "race"))
        Race();
    else if (!strcmp(scenario, "refused"))
        Refused();
    else if (!strcmp(scenario, "disable-first"))
        DisableFirst();
    else if (!strcmp(scenario, "large-first"))
        LargeFirst();
    else if (!strcmp(scenario, "report"))
        Report();
    else if (!strcmp(scenario, "owner-ends"))
        OwnerEnds();
    else {
        fprintf(stderr,
                "usage: pool_scenarios race|refused|disable-first|large-first|report|owner-ends\n");
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
