// Registration with corrupted frame chains, on a tracker of the test's own.
// The chains are built by hand on this thread's stack and end in a bad link:
// back onto themselves, downwards, into freed, reserved, inaccessible or
// guard pages, into kernel space, across the top of the stack, or into
// readable memory that is not stack (whose record would name client code if
// it were read). Every walk must end, blame per the rules (the first client
// frame, else the last record read, else 0), leave the tracker at rest, and
// leave guard pages, the stack's own included, untouched.
#include <gtest/gtest.h>

#include "client_file_guard.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/wrappers.h"
#include "tracker/registry.h"
#include "tracker/user_frame.h"
#include "tracker_view.h"

using namespace korvane::tracker;
using tracker_view::Addr;

namespace {

__attribute__((noinline)) uint32_t ReturnAddress() { return Addr(__builtin_return_address(0)); }

// A return address in this file: client code.
__attribute__((noinline)) uint32_t ClientAddress() {
    const uint32_t address = ReturnAddress();
    __asm__ volatile("" ::: "memory");
    return address;
}

enum class Link {
    Null,
    Low,
    Freed,
    Reserved,
    NoAccess,
    GuardPage,
    Kernel80,
    KernelC0,
    KernelFFFF0,
    LastWord,
    StackTop,
    StackGuard,
    Global,
    Heap,
    Self,
    Down
};

// Memory the bad links point into, made once.
struct BadPlaces {
    void* freed;
    void* reserved;
    void* noAccess;
    void* guard;
    FrameRecord* heap;
    uintptr_t stackLow, stackHigh;

    BadPlaces() {
        freed = VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        VirtualFree(freed, 0, MEM_RELEASE);
        reserved = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_READWRITE);
        noAccess = VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
        guard =
            VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE | PAGE_GUARD);
        heap = static_cast<FrameRecord*>(malloc(sizeof(FrameRecord)));
        *heap = {nullptr, ClientAddress()};
        const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
        stackLow = reinterpret_cast<uintptr_t>(tib->StackLimit);
        stackHigh = reinterpret_cast<uintptr_t>(tib->StackBase);
    }
};

BadPlaces& Places() {
    static BadPlaces places;
    return places;
}

// Readable, not stack; it names client code, so reading it would show.
FrameRecord globalRecord = {nullptr, 0};

const FrameRecord* Target(Link link, const FrameRecord* chain, int length) {
    BadPlaces& p = Places();
    auto at = [](uintptr_t a) { return reinterpret_cast<const FrameRecord*>(a); };
    switch (link) {
    case Link::Null:
        return nullptr;
    case Link::Low:
        return at(0x10);
    case Link::Freed:
        return at(reinterpret_cast<uintptr_t>(p.freed) + 0x100);
    case Link::Reserved:
        return at(reinterpret_cast<uintptr_t>(p.reserved) + 0x100);
    case Link::NoAccess:
        return at(reinterpret_cast<uintptr_t>(p.noAccess) + 0x100);
    case Link::GuardPage:
        return at(reinterpret_cast<uintptr_t>(p.guard) + 0x100);
    case Link::Kernel80:
        return at(0x80000000u);
    case Link::KernelC0:
        return at(0xC0000000u);
    case Link::KernelFFFF0:
        return at(0xFFFF0000u);
    case Link::LastWord:
        return at(0xFFFFFFFCu);
    case Link::StackTop:
        return at(p.stackHigh - 4);  // its second word lies past the stack
    case Link::StackGuard:
        return at(p.stackLow - 0x800);
    case Link::Global:
        return &globalRecord;
    case Link::Heap:
        return p.heap;
    case Link::Self:
        return &chain[length - 1];
    case Link::Down:
        return &chain[0];
    }
    return nullptr;
}

struct ChainCase {
    const char* what;
    const char*
        frames;  // one letter per record, innermost first: 'i'/'o' library code, 'c' client code
    Link link;   // where the last record points (the walk's start when there is no record)
    int blamed;  // the record whose return address is blamed; -1 for 0
};

uint32_t ReturnFor(char kind) {
    switch (kind) {
    case 'i':
        return wrappers::AddressInInnerWrapper();
    case 'o':
        return wrappers::AddressInOuterWrapper();
    default:
        return ClientAddress();
    }
}

const ChainCase kCases[] = {
    {"first record null", "", Link::Null, -1},
    {"first record in the lowest page", "", Link::Low, -1},
    {"first record in freed memory", "", Link::Freed, -1},
    {"first record in kernel space", "", Link::Kernel80, -1},
    {"first record readable but not stack", "", Link::Global, -1},
    {"first record on the heap", "", Link::Heap, -1},
    {"first record across the top of the stack", "", Link::StackTop, -1},
    {"looping onto itself", "io", Link::Self, 1},
    {"looping back to the first record", "ioi", Link::Down, 2},
    {"into freed memory", "io", Link::Freed, 1},
    {"into reserved, uncommitted memory", "io", Link::Reserved, 1},
    {"into a no-access page", "io", Link::NoAccess, 1},
    {"into a guard page", "io", Link::GuardPage, 1},
    {"into the stack's guard page", "io", Link::StackGuard, 1},
    {"to 0x80000000", "io", Link::Kernel80, 1},
    {"to 0xC0000000", "io", Link::KernelC0, 1},
    {"to 0xFFFF0000", "io", Link::KernelFFFF0, 1},
    {"to the last word of the address space", "io", Link::LastWord, 1},
    {"across the top of the stack", "io", Link::StackTop, 1},
    {"to readable data that is not stack", "io", Link::Global, 1},
    {"to a heap block", "io", Link::Heap, 1},
    {"a client frame before the bad link", "ic", Link::Freed, 1},
    {"a client frame before a loop", "ico", Link::Down, 1},
    {"the first record is client code", "c", Link::Kernel80, 0},
};

// Builds the chain in this function's frame and registers through it.
__attribute__((noinline)) uint32_t RegisterThrough(TrackerState& state, const ChainCase& c,
                                                   void* block) {
    FrameRecord chain[4];
    const int length = static_cast<int>(strlen(c.frames));
    for (int i = 0; i < length; ++i)
        chain[i] = {i + 1 < length ? &chain[i + 1] : nullptr, ReturnFor(c.frames[i])};
    const FrameRecord* bad = Target(c.link, chain, length);
    if (length > 0) chain[length - 1].pOuter = bad;
    RegisterBlock(state, length > 0 ? &chain[0] : bad, 8, block);
    return c.blamed < 0 ? 0 : chain[c.blamed].nReturnAddress;
}

DWORD Protection(const void* address) {
    MEMORY_BASIC_INFORMATION info;
    return VirtualQuery(address, &info, sizeof info) ? info.Protect : 0;
}

}  // namespace

TEST(CorruptedFrameChains, EveryWalkEndsAndBlamesByTheRules) {
    ASSERT_TRUE(korvane::test::IsClientCode(reinterpret_cast<const void*>(&ClientAddress)));
    BadPlaces& places = Places();
    globalRecord.nReturnAddress = ClientAddress();
    CSymString file;
    int line;
    GetSymEngine().GetSymbol(ClientAddress(), nullptr, &file, &line, nullptr);
    ASSERT_TRUE(IsClientPath(file.szText) && file.szText[0] != '?') << file.szText;
    const void* stackGuard = reinterpret_cast<const void*>(places.stackLow - 0x800);
    const DWORD stackGuardBefore = Protection(stackGuard);
    ASSERT_TRUE(Protection(places.guard) & PAGE_GUARD);

    TrackerState state{};
    std::vector<char> blocks(sizeof kCases / sizeof kCases[0]);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const ChainCase& c = kCases[i];
        const uint32_t expected = RegisterThrough(state, c, &blocks[i]);
        ASSERT_NE(state.pRegistry, nullptr) << c.what;
        auto* node = state.pRegistry->Find(Addr(&blocks[i]));
        ASSERT_NE(node, nullptr) << c.what;
        EXPECT_EQ(node->value.nBlamed, expected) << c.what;
        EXPECT_TRUE(tracker_view::IsAtRest(state)) << c.what;
    }
    EXPECT_TRUE(Protection(places.guard) & PAGE_GUARD) << "the walk touched a guard page";
    EXPECT_EQ(Protection(stackGuard), stackGuardBefore)
        << "the walk touched the stack's guard page";

    for (char& block : blocks) ReleaseBlock(state, &block);
    EXPECT_EQ(state.pRegistry, nullptr);
}
