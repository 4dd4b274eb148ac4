// guard_client - accesses that the checked DLL explains when they fault, or
// finds at a release (check_guard_client.sh runs each case in its own
// process, with the settings it needs). Lines marked "// guard: NAME" are
// the ones the reports must name.
//   past24 | past40000   a write just past a guarded block
//   read-released        a read 12 bytes into a released 24-byte block
//   write-released       a write 8 bytes into one
//   slab-top             writes off the top of a slab into uncommitted pool
//   before               a write one byte before a block, then its release
//   tail                 a write into a guarded 13-byte block's 8-byte bound
//   smudge               two bytes written into that bound, two before it
//   twice                a guarded block released twice, and an address
//                        inside one released
//   budget               more live blocks than the guard budget holds
//   own-fault            an access violation of the program's own, caught
//   leaf | leaf-unwound  a write past a guarded block in a leaf without a
//                        frame record, with no unwind tables or with them
//                        (guard_leaf.cpp, guard_leaf_unwound.cpp)
//   lock-elsewhere       a write past a guarded block while another thread's
//                        report holds the symbol handler's lock
//   lock-here            a symbol lookup that writes its answer into a
//                        released guarded block: the fault comes inside the
//                        lookup, on the lock's holder
//   pairs                times 24-byte new/delete pairs (no test: a figure)
// A case that goes on past its fault prints "went on" and exits with 3.
#include <windows.h>

#include "Korvane.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

void WriteWithoutFrame(char* block, unsigned offset);         // guard_leaf.cpp
void WriteWithoutFrameUnwound(char* block, unsigned offset);  // guard_leaf_unwound.cpp

namespace {

char* volatile sink;

__attribute__((noinline)) char* Take(unsigned size) {
    return static_cast<char*>(operator new(size));  // guard: take
}

__attribute__((noinline)) void Give(void* block) {
    operator delete(block);  // guard: give
}

__attribute__((noipa)) void WritePast(char* block, unsigned size) {
    block[size] = 1;  // guard: write past
}

// The read lands in a local, so that the frame is still there at the
// fault: a load scheduled after the epilogue would fault in the caller's
// frame, and the frame-pointer walk would lose the caller.
__attribute__((noipa)) char ReadAt(const char* block, unsigned offset) {
    volatile char read = block[offset];  // guard: read at
    return read;
}

__attribute__((noipa)) void WriteAt(char* block, int offset) {
    block[offset] = 1;  // guard: write at
}

__attribute__((noinline)) void CallTheLeaf(char* block) {
    WriteWithoutFrame(block, 24);  // guard: leaf call
    __asm__ volatile("");
}

__attribute__((noinline)) void CallTheUnwoundLeaf(char* block) {
    WriteWithoutFrameUnwound(block, 24);  // guard: unwound leaf call
    __asm__ volatile("");
}

__attribute__((noipa)) void RunOffTheSlab(char* block) {
    for (volatile char* at = block;; ++at) *at = 0;  // guard: run off
}

void* live[64];

int Budget() {
    for (void*& block : live) block = Take(24);
    for (void* block : live) Give(block);
    for (void*& block : live) block = Take(24);
    for (void* block : live) Give(block);
    char* again = Take(13);  // guarded again, as released runs came back: its bound is checked
    WriteAt(again, 15);
    Give(again);
    std::printf("budget done\n");
    return 0;
}

// The program's own handler, last in line: it sends the faulting thread to
// OwnFaultCaught, as a program that recovers from its own faults would.
__attribute__((noinline)) void OwnFaultCaught() {
    std::printf("caught own fault\n");
    std::fflush(stdout);
    ExitProcess(7);
}

LONG CALLBACK CatchOwnFault(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    pointers->ContextRecord->Eip = reinterpret_cast<DWORD>(&OwnFaultCaught);
    return EXCEPTION_CONTINUE_EXECUTION;
}

int OwnFault() {
    AddVectoredExceptionHandler(0, CatchOwnFault);
    char* wild = reinterpret_cast<char*>(0x10);
    wild[0] = 1;
    return 0;
}

// ---- Faults while the symbol handler is in use -------------------------
// The program watches its own debugger output, as a log capture would: the
// other thread's first report line holds that thread there, inside its
// report and so inside the symbol handler's lock, for 20 s at most.
HANDLE reportHeld;
DWORD reportingThread;

LONG CALLBACK HoldTheReport(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != DBG_PRINTEXCEPTION_C || record.NumberParameters < 2 ||
        GetCurrentThreadId() != reportingThread)
        return EXCEPTION_CONTINUE_SEARCH;
    const char* text = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
    if (std::strncmp(text, "korvane: double delete ", 23) != 0) return EXCEPTION_CONTINUE_SEARCH;
    SetEvent(reportHeld);
    Sleep(20000);
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI DeleteTwice(void*) {
    char* block = Take(8);
    Give(block);
    Give(block);  // reported with a stack: under the symbol handler's lock
    return 0;
}

int FaultWhileAnotherThreadReports() {
    char* guarded = Take(24);
    reportHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    AddVectoredExceptionHandler(0, HoldTheReport);
    HANDLE other =
        CreateThread(nullptr, 0, DeleteTwice, nullptr, CREATE_SUSPENDED, &reportingThread);
    ResumeThread(other);
    if (WaitForSingleObject(reportHeld, 20000) != WAIT_OBJECT_0) {
        std::printf("the other thread's report never came\n");
        return 4;
    }
    std::printf("the other thread is inside its report\n");
    std::fflush(stdout);
    WritePast(guarded, 24);
    return 0;
}

__attribute__((noinline)) int SomeLine() { return 1; }

int FaultInsideASymbolCall() {
    CSymString* stale = reinterpret_cast<CSymString*>(Take(sizeof(CSymString)));
    Give(stale);
    int line = 0;
    GetSymEngine().GetSymbol(reinterpret_cast<unsigned long>(&SomeLine), nullptr, stale, &line,
                             nullptr);
    return SomeLine();
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "past24") == 0) {
        char* block = Take(24);
        WritePast(block, 24);
    } else if (std::strcmp(mode, "past40000") == 0) {
        char* block = Take(40000);
        WritePast(block, 40000);
    } else if (std::strcmp(mode, "read-released") == 0) {
        char* block = Take(24);
        Give(block);
        sink = reinterpret_cast<char*>(ReadAt(block, 12));
    } else if (std::strcmp(mode, "write-released") == 0) {
        char* block = Take(24);
        Give(block);
        WriteAt(block, 8);
    } else if (std::strcmp(mode, "slab-top") == 0) {
        RunOffTheSlab(Take(6000));
    } else if (std::strcmp(mode, "before") == 0) {
        char* block = Take(24);
        WriteAt(block, -1);
        Give(block);
        std::printf("released\n");
        return 0;
    } else if (std::strcmp(mode, "tail") == 0) {
        char* block = Take(13);
        WriteAt(block, 15);
        Give(block);
        return 0;
    } else if (std::strcmp(mode, "smudge") == 0) {
        char* block = Take(13);
        for (int offset : {13, 15, -1, -3}) WriteAt(block, offset);
        Give(block);
        return 0;
    } else if (std::strcmp(mode, "twice") == 0) {
        char* block = Take(24);
        Give(block + 4);  // guard: inside
        Give(block);
        Give(block);  // guard: twice
        return 0;
    } else if (std::strcmp(mode, "budget") == 0) {
        return Budget();
    } else if (std::strcmp(mode, "pairs") == 0) {
        LARGE_INTEGER start, end, frequency;
        QueryPerformanceFrequency(&frequency);
        constexpr int kPairs = 200000;
        QueryPerformanceCounter(&start);
        for (int i = 0; i < kPairs; ++i) Give(Take(24));
        QueryPerformanceCounter(&end);
        std::printf("%.1f ns a pair\n",
                    1e9 * (end.QuadPart - start.QuadPart) / frequency.QuadPart / kPairs);
        return 0;
    } else if (std::strcmp(mode, "own-fault") == 0) {
        return OwnFault();
    } else if (std::strcmp(mode, "leaf") == 0) {
        CallTheLeaf(Take(24));
    } else if (std::strcmp(mode, "leaf-unwound") == 0) {
        CallTheUnwoundLeaf(Take(24));
    } else if (std::strcmp(mode, "lock-elsewhere") == 0) {
        FaultWhileAnotherThreadReports();
    } else if (std::strcmp(mode, "lock-here") == 0) {
        FaultInsideASymbolCall();
    } else {
        return 2;
    }
    std::printf("went on\n");
    return 3;
}
