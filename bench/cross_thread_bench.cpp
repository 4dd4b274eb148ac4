// cross_thread_bench.cpp - a parser's pattern: the owner thread builds a
// document of small nodes, a new thread deletes it, round after round. The
// owner itself never releases, so the pool gets its blocks back only from
// the deferred list.
#include "cross_thread_bench.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "measure.h"

namespace korvane::bench {

namespace {

constexpr uint32_t kNodes = 30000;
constexpr int kRounds = 40;
void* document[kNodes];  // zero-filled image data: not private memory

struct Korvane {
    static void* Allocate(size_t size) { return ::operator new(size); }
    static void Release(void* block) { ::operator delete(block); }
};

struct Msvcrt {
    static void* Allocate(size_t size) { return malloc(size); }
    static void Release(void* block) { free(block); }
};

template <class Ops>
DWORD WINAPI DeleteDocument(void*) {
    for (void* node : document) Ops::Release(node);
    return 0;
}

struct RoundsResult {
    double nsPerNode;
    uint64_t peakGrowth;
};

template <class Ops>
RoundsResult RunRounds() {
    const uint64_t baseline = CommittedPrivateBytes();
    uint64_t peak = 0;
    double seconds = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double start = Now();
        for (uint32_t i = 0; i < kNodes; ++i) document[i] = Ops::Allocate(16 + (i * 37) % 240);
        seconds += Now() - start;
        const uint64_t committed = CommittedPrivateBytes() - baseline;
        if (committed > peak) peak = committed;
        const double freeing = Now();
        HANDLE thread = CreateThread(nullptr, 0, DeleteDocument<Ops>, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        seconds += Now() - freeing;
    }
    return {seconds * 1e9 / (static_cast<double>(kNodes) * kRounds), peak};
}

void PrintRounds(const char* name, const RoundsResult& r) {
    printf("  %-28s %9.2f ns/node  peak committed growth %8.2f MiB\n", name, r.nsPerNode,
           static_cast<double>(r.peakGrowth) / (1 << 20));
}

}  // namespace

void RunCrossThreadBench() {
    printf(
        "\n(d) %d rounds: a document of %u nodes (16..255 bytes) built on the owner,\n"
        "    deleted on a new thread (thread start included)\n",
        kRounds, kNodes);
    PrintRounds("Korvane operator new/delete", RunRounds<Korvane>());
    PrintRounds("msvcrt malloc/free", RunRounds<Msvcrt>());
    fflush(stdout);
}

}  // namespace korvane::bench
