// leak_client - leaks known blocks at known lines, for the checked DLL's
// leak report (check_leak_client.sh reads the lines marked "// leak:").
//   leak_client            the leaks below, then a normal exit
//   leak_client exit-busy  ExitProcess from a worker while another thread
//                          is still allocating and releasing
//   leak_client late-module  one block leaked by late_module.dll, loaded
//                          after the first allocation
//   leak_client registered  one block leaked while the tracker watches it
//   leak_client one-line   blocks leaked at one line through several call
//                          instructions: an unrolled loop, two `new`s in one
//                          statement
//   leak_client huge       2,300 blocks of 1,000,000 bytes (the program is
//                          large-address-aware); exit code 4 when refused
#include <windows.h>

#include "Korvane.h"

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

namespace {

struct Node {
    char text[48];
};

void* volatile kept;  // so that no allocation below can be left out
volatile int menuCount = 3, fontCount = 2;  // loops that stay loops: one call site each

// One helper, reached from two callers: two stacks.
__attribute__((noinline)) Node* MakeNode(const char* text) {
    Node* node = new Node;  // leak: helper
    std::strcpy(node->text, text);
    return node;
}

__attribute__((noinline)) void LoadMenus() {
    for (int i = 0; i < menuCount; ++i) MakeNode("Hello");  // leak: menus
}

__attribute__((noinline)) void LoadFonts() {
    for (int i = 0; i < fontCount; ++i) MakeNode("Font");  // leak: fonts
}

__attribute__((noinline)) void LeakOnThisThread() {
    kept = new int[6];  // leak: thread
}

__attribute__((noinline)) void* AllocateHere() { return operator new(64); }

// Allocated on the main thread, released on another: not a leak.
__attribute__((noinline)) void HandOver() {
    void* block = AllocateHere();
    std::thread([block] { operator delete(block); }).join();
    void* heapBlock = operator new(40000);
    std::thread([heapBlock] { operator delete(heapBlock); }).join();
}

std::atomic<bool> busy{true};

__attribute__((noinline)) void KeepAllocating() {
    while (busy.load(std::memory_order_relaxed)) operator delete(operator new(24));
}

__attribute__((noinline)) int ExitWhileBusy() {
    std::thread allocator(KeepAllocating);
    kept = MakeNode("Busy");  // leak: busy
    Sleep(50);
    std::thread([] { ExitProcess(3); }).join();
    return 1;  // not reached
}

__attribute__((noinline)) int LeakFromLateModule() {
    delete new int(1);  // records made before the module is loaded
    HMODULE module = LoadLibraryA("late_module.dll");
    using Leak = char* (*)();
    auto leak = module ? reinterpret_cast<Leak>(reinterpret_cast<void*>(GetProcAddress(module, "LeakFromLateModule"))) : nullptr;
    if (leak == nullptr) return 2;
    kept = leak();  // leak: late-call
    OutputDebugStringA("leak_client: main returns\n");  // what follows is the exit, and the report
    return 0;  // the module stays loaded: its frames are looked up at exit
}

// The tracker's own map entries for a watched block are the library's
// memory, not the client's leaks: only the block itself is listed.
__attribute__((noinline)) int LeakWatchedBlock() {
    char* watched = new char[32];  // leak: registered
    DebugRegister(32, watched);
    kept = watched;
    char* released = new char[16];
    DebugRegister(16, released);
    DebugFree(released);
    delete[] released;
    return 0;
}

struct Part {
    char text[16];
};

Part* volatile parts[4];
Part* volatile pair[2];

__attribute__((noinline)) void KeepPair(Part* a, Part* b) {
    pair[0] = a;
    pair[1] = b;
}

// Four call instructions and two, each set on one line: one group each.
__attribute__((noinline)) int LeakAtOneLine() {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) parts[i] = new Part[2];  // leak: unrolled
    KeepPair(new Part, new Part);  // leak: pair
    return 0;
}

constexpr int kHugeBlocks = 2300;
volatile int hugeBlocks = kHugeBlocks;  // a loop that stays a loop

__attribute__((noinline)) int LeakHuge() {
    for (int i = 0; i < hugeBlocks; ++i) {
        char* block = new (std::nothrow) char[1000000];  // leak: huge
        if (block == nullptr) return 4;
        kept = block;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "exit-busy") == 0) return ExitWhileBusy();
    if (argc > 1 && std::strcmp(argv[1], "late-module") == 0) return LeakFromLateModule();
    if (argc > 1 && std::strcmp(argv[1], "registered") == 0) return LeakWatchedBlock();
    if (argc > 1 && std::strcmp(argv[1], "one-line") == 0) return LeakAtOneLine();
    if (argc > 1 && std::strcmp(argv[1], "huge") == 0) return LeakHuge();
    LoadMenus();  // leak: main-menus
    LoadFonts();  // leak: main-fonts
    int* table = new int[10];  // leak: array
    table[0] = 0x64636261;
    kept = table;
    char* big = new char[40000];  // leak: heap
    std::strcpy(big, "large");
    kept = big;
    std::thread(LeakOnThisThread).join();
    HandOver();
    return 0;
}
