// korvane-crash-debuggee (and korvane-crash-client, the same built against
// Korvane.dll): dies in known ways for the monitor's crash report. Before
// it dies it sends "expect FUNCTION LINE\n" for the faulting line and each
// caller's call line, and "image 0xBASE\n", so a test knows what the report
// must say.
//   null      reads through a null pointer two calls deep (Sum < Total < main)
//   released  writes through a pointer of 0xDDDDDDDD, the fill of a released block
//   recurse   recurses until the stack overflows
//   divide    an integer divide by zero
//   throw     throws a C++ exception that nothing catches
//   msvc      raises 0xE06D7363, as MSVC's run-time throws
//   callnull  calls through a null function pointer
//   loop      crashes with a frame chain that loops
//   truncated crashes with a frame pointer outside the stack
//   pool      (Korvane client) reads the pool where nothing is committed
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef KORVANE_CRASH_CLIENT
#include "Korvane.h"
#endif

namespace {
void Send(const std::string& text) { OutputDebugStringA(text.c_str()); }

void Expect(const char* function, int line) {
    Send(std::string("expect ") + function + " " + std::to_string(line) + "\n");
}

struct Node {
    int value;
    int count;
    Node* next;
};

volatile int sink;

__attribute__((noinline)) int Sum(const Node* node) {
    Expect("Sum", __LINE__ + 1);
    return node->value + node->count;
}

__attribute__((noinline)) int Total(const Node* node) {
    Expect("Total", __LINE__ + 1);
    int total = Sum(node);
    sink = total;
    return total + 1;
}

__attribute__((noinline)) void Release(Node* node) {
    Expect("Release", __LINE__ + 1);
    node->next = nullptr;
    sink = 1;
}

__attribute__((noinline)) int Recurse(int depth) {
    volatile char room[64];
    room[0] = static_cast<char>(depth);
    if (depth < 0) return 0;  // never: the stack runs out first
    if (depth == 0) Expect("Recurse", __LINE__ + 1);
    int deeper = Recurse(depth + 1);
    return deeper + room[0];
}

__attribute__((noinline)) int Divide(int numerator, int denominator) {
    Expect("Divide", __LINE__ + 1);
    return numerator / denominator;
}

__attribute__((noinline)) void Throw() { throw std::runtime_error("nobody catches this"); }

__attribute__((noinline)) void RaiseMsvc() {
    Expect("RaiseMsvc", __LINE__ + 1);
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

using Function = void (*)();
Function volatile nothing = nullptr;

__attribute__((noinline)) void CallNull() {
    Expect("CallNull", __LINE__ + 1);
    nothing();
    sink = 2;
}

// Loads the frame pointer with `frame` and reads address 0: the walk then
// starts from that frame.
__attribute__((noinline)) void CrashWithFrame(uintptr_t frame) {
    __asm__ volatile("movl %0, %%ebp\n\tmovl $0, %%eax\n\tmovl (%%eax), %%eax"
                     :
                     : "r"(frame)
                     : "eax", "memory");
}

int Loop() {
    volatile uintptr_t record[2];
    record[0] = reinterpret_cast<uintptr_t>(record);  // the outer frame is itself
    record[1] = reinterpret_cast<uintptr_t>(&Sum) + 4;
    CrashWithFrame(reinterpret_cast<uintptr_t>(record));
    return 0;
}

#ifdef KORVANE_CRASH_CLIENT
// The pool commits its chunks a slab at a time: 3 MiB past the first block
// of a class, nothing is committed yet.
int Pool() {
    char* block = new char[24];
    volatile char* beyond = block + (3u << 20);
    Expect("Pool", __LINE__ + 1);
    sink = *beyond;
    return 0;
}
#endif
}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    char image[32];
    std::snprintf(
        image, sizeof image, "image 0x%08lX\n",
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))));
    Send(image);
#ifdef KORVANE_CRASH_CLIENT
    delete new int(1);  // Korvane.dll is loaded and its pool in use
#endif
    if (mode == "null") {
        Expect("main", __LINE__ + 1);
        return Total(nullptr);
    }
    if (mode == "released") {
        Expect("main", __LINE__ + 1);
        Release(reinterpret_cast<Node*>(0xDDDDDDDDu));
        return 0;
    }
    if (mode == "recurse") return Recurse(0);
    if (mode == "divide") {
        Expect("main", __LINE__ + 1);
        return Divide(argc, argc - 2);
    }
    if (mode == "throw") Throw();
    if (mode == "msvc") {
        Expect("main", __LINE__ + 1);
        RaiseMsvc();
        return 0;
    }
    if (mode == "callnull") {
        Expect("main", __LINE__ + 1);
        CallNull();
        return 0;
    }
    if (mode == "loop") return Loop();
    if (mode == "truncated") CrashWithFrame(0x1230);
#ifdef KORVANE_CRASH_CLIENT
    if (mode == "pool") return Pool();
#endif
    std::fprintf(stderr, "korvane-crash-debuggee: unknown mode '%s'\n", mode.c_str());
    return 100;
}
