// Bad input to the tracker through Korvane.dll: the exported DebugRegister
// called with a corrupted frame-pointer chain, and DebugFree of pointers it
// does not know or has already released. Outcomes are read from the real
// report (DumpMemoryStats), so every blamed address is seen as its file and
// line.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Korvane.h"
#include "fixtures/code_sites.h"
#include "report_check.h"
#include "support/debug_capture.h"

using korvane::test::DebugCapture;
using Lines = std::vector<std::string>;

namespace wrappers {
void RegisterThroughDll(unsigned int size, void* block);
}

// Calls `function(size, block)` with EBP set to `record`, so that the
// callee's own frame record links to the hand-made one: DebugRegister's walk
// starts there. EBP is restored before the return.
extern "C" void CallWithFrameRecord(void (*function)(unsigned int, void*), const void* record, unsigned int size,
                                    void* block);
__asm__(
    ".text\n"
    ".globl _CallWithFrameRecord\n"
    "_CallWithFrameRecord:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl 20(%ebp)\n"        // block
    "    pushl 16(%ebp)\n"        // size
    "    movl 8(%ebp), %eax\n"    // function
    "    movl 12(%ebp), %ebp\n"   // the hand-made record
    "    call *%eax\n"
    "    addl $8, %esp\n"
    "    popl %ebp\n"
    "    ret\n");

namespace {

struct FrameRecord {
    const FrameRecord* pOuter;
    uint32_t nReturnAddress;
};

__attribute__((noinline)) uint32_t CallerReturn() {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

// A return address in this file (client code), with the line of its call.
__attribute__((noinline)) wrappers::CodeSite ClientSite() {
    wrappers::CodeSite s; s.address = CallerReturn(); s.line = __LINE__; s.file = __FILE__; return s;
}

using report_check::DosPath;
using report_check::kHeader;
using report_check::Row;

std::string Row(const std::string& file, int line, int size, int before) { return Row(file, line, size, 1, size, before); }

// The allocation table of a DumpMemoryStats run: everything before the
// pool report, which always closes it.
Lines Table() {
    DebugCapture capture;
    DumpMemoryStats();
    Lines lines = capture.Messages();
    auto pool = std::find(lines.begin(), lines.end(), "memory blocks utilisation stats:\n");
    EXPECT_NE(pool, lines.end()) << "the pool report ends every run";
    return Lines(lines.begin(), pool);
}

// One client call site for every block registered through it.
int registerLine;
__attribute__((noinline)) void RegisterHere(unsigned int size, void* block) {
    wrappers::RegisterThroughDll(size, block); registerLine = __LINE__;
}

// Readable, not stack: a walk must not read it.
FrameRecord globalRecord;
char blocks[5];

}  // namespace

TEST(CorruptedChainThroughDll, DebugRegisterEndsEveryWalkAndBlamesByTheRules) {
    GetSymEngine();
    const wrappers::CodeSite a = wrappers::LibrarySiteA(), b = wrappers::LibrarySiteB(),
                             c = wrappers::LibrarySiteC(), client = ClientSite();
    void* freed = VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    VirtualFree(freed, 0, MEM_RELEASE);
    globalRecord = {nullptr, client.address};

    // A loop: the record links to itself; library code, so the walk would
    // go on for ever.
    FrameRecord self;
    self = {&self, a.address};
    CallWithFrameRecord(&DebugRegister, &self, 1000, &blocks[0]);
    // Downwards: from the upper record of the pair to the lower one.
    FrameRecord pair[2];
    pair[0] = {&pair[1], client.address};
    pair[1] = {&pair[0], b.address};
    CallWithFrameRecord(&DebugRegister, &pair[1], 2000, &blocks[1]);
    // Into unmapped memory.
    FrameRecord intoFreed = {static_cast<const FrameRecord*>(freed), c.address};
    CallWithFrameRecord(&DebugRegister, &intoFreed, 3000, &blocks[2]);
    // The first record readable, but not on the stack: not read, blame 0.
    CallWithFrameRecord(&DebugRegister, &globalRecord, 4000, &blocks[3]);
    // A well-formed hand-made chain: library code, then client code, then a
    // kernel-space link that is never followed.
    FrameRecord chain[2];
    chain[0] = {&chain[1], a.address};
    chain[1] = {reinterpret_cast<const FrameRecord*>(0x80000000u), client.address};
    CallWithFrameRecord(&DebugRegister, &chain[0], 5000, &blocks[4]);

    const std::string library = DosPath(a.file);
    EXPECT_EQ(Table(), (Lines{kHeader, Row(DosPath(__FILE__), client.line, 5000, 0), Row("?", 0, 4000, 5000),
                              Row(library, c.line, 3000, 9000), Row(library, b.line, 2000, 12000),
                              Row(library, a.line, 1000, 14000), "allocated 15000 bytes\n",
                              "pow2 allocator has used 19456 bytes\n", "smart ass allocator has used 15256 bytes\n"}));

    for (char& block : blocks) DebugFree(&block);
    EXPECT_EQ(Table(), Lines{}) << "the registry drained";
}

TEST(DebugFreeThroughDll, UnknownAndAlreadyReleasedPointersChangeNothing) {
    static char a, b, unknown;
    RegisterHere(10, &a);
    RegisterHere(20, &b);
    const int line = registerLine;
    const std::string file = DosPath(__FILE__);
    const Lines both = {kHeader, Row(file, line, 20, 2, 30, 0),
                        "allocated 30 bytes\n", "pow2 allocator has used 48 bytes\n",
                        "smart ass allocator has used 40 bytes\n"};
    ASSERT_EQ(Table(), both);

    // Pointers the tracker never saw, wild ones included: it never touches
    // the blocks, so none of them can fault.
    const uintptr_t wild[] = {reinterpret_cast<uintptr_t>(&unknown), 1, 0xDEADBEEF, 0x80000000u, 0xFFFFFFFFu};
    DebugFree(nullptr);
    for (uintptr_t p : wild) DebugFree(reinterpret_cast<void*>(p));
    EXPECT_EQ(Table(), both) << "unknown pointers";

    DebugFree(&a);
    const Lines onlyB = {kHeader, Row(file, line, 20, 0), "allocated 20 bytes\n", "pow2 allocator has used 32 bytes\n",
                         "smart ass allocator has used 24 bytes\n"};
    EXPECT_EQ(Table(), onlyB);
    DebugFree(&a);
    EXPECT_EQ(Table(), onlyB) << "a second release of the same pointer";

    DebugFree(&b);
    EXPECT_EQ(Table(), Lines{}) << "the last release tears the registry down";
    DebugFree(&b);
    DebugFree(&a);
    for (uintptr_t p : wild) DebugFree(reinterpret_cast<void*>(p));
    EXPECT_EQ(Table(), Lines{}) << "releases without a registry create none";

    RegisterHere(10, &a);
    EXPECT_EQ(Table().size(), 5u) << "registration works again";
    DebugFree(&a);
}
