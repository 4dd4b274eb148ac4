// operators.cpp - the exported global allocation operators, on the process
// pool and the calling thread's flag. None of them throws: a refused heap
// request gives null. They live in the DLL alone: unit tests link the rest
// of the library without replacing their own program's operators.
#include "Korvane.h"

#include "module/compiler.h"
#include "module/platform.h"
#include "pool/allocator.h"
#include "pool/process_pool.h"

using korvane::pool::processPool;

// What GCC 12 -O2 makes of the hits (objdump of Korvane.dll), eax, ecx and
// edx only, no frame; the limit, a LIFO pop and push behind two calls, is
// 6 and 7 instructions.
//
// operator new, repeated size on the owner thread: 21
//   mov 4(%esp),%ecx; mov nLastSize,%eax; cmp; jne   the size test      4
//   mov _tls_index; shl $2; add %fs:0x2c; mov (%eax)  this thread's .tls 4
//   mov flag@SECREL32(%eax); test; je                 bFastMemAlloc      3
//   mov ppLastFreeList; test; je                      the cache is set   3
//   mov (list),block; test; je                        the list has one   3
//   mov (block),next; mov next,(list); mov block,%eax; ret   the pop     4
//
// operator delete, pool block on the owner thread: 24
//   mov 4(%esp); mov nPoolSpan; mov; sub pPoolBase; cmp; jae  pool?      6
//   the flag as above, test, je                                          7
//   shr $22; movzbl nChunkClass(chunk)                 ClassOfBlock      2
//   mov pFreeList[class]; mov to (block); mov block to pFreeList  push   3
//   mov nReleaseCount; add 1; mov back; test $0xfff; je   the cadence    5
//   ret                                                                  1
//
// operator new, a new size whose class list has blocks: 6 in the operator
// (the size test, mov %ecx,%eax; jmp), then 32 in ProcessPoolMiss
//   push %ebx; mov %eax,%edx                                             2
//   the flag as above, test, je                                          7
//   lea -1(size); cmp $0x7fff; ja                      a pool size       3
//   or $7; bsr; lea; shr %cl; xor; and $1; lea; test; cmovs  SizeToClass 9
//   lea pFreeList[class]; mov (list); test; je         the list has one  4
//   mov (block); store the next; set ppLastFreeList; mov block to %eax;
//   set nLastSize                                      pop and cache     5
//   pop; ret                                                             2
//
// Every other case leaves by a jmp: to ProcessPoolMiss, AllocateSlow (in
// registers), HeapRelease, DeferRelease or DrainDeferredList. operator
// new[] and delete[] are one jmp each, to the plain forms.

namespace {

KORVANE_REGISTER_ARGS(1) void* ProcessPoolMiss(uint32_t size);

// The operators' place: the process pool at its link-time address and the
// calling thread's flag. A miss jumps to ProcessPoolMiss with the size in
// eax and nothing else: the pool is a constant there too, which leaves it
// registers enough to save only one.
struct ProcessPlace {
    static korvane::pool::FastMemPool& Pool() { return processPool; }
    static int* Flag() { return korvane::os::ThreadFlagSlot(); }
    static bool OnOwner() { return korvane::os::ThreadFlagValue() != 0; }
    static void* Miss(uint32_t size) { return ProcessPoolMiss(size); }
};

void* ProcessPoolMiss(uint32_t size) { return korvane::pool::ServeMiss(ProcessPlace{}, size); }

}  // namespace

// The checked build places some blocks on guarded pages of their own,
// records every block handed out and checks it before its release, which it
// may take over (pool/block_checks.h); in the release build the hooks are
// empty and the operators are the bare paths counted above.
void* operator new(size_t size) {
    if (korvane::pool::hooks::GuardDue())
        if (void* guarded = korvane::pool::hooks::NewGuarded(size, __builtin_frame_address(0)))
            return guarded;
    void* block =
        korvane::pool::PoolAllocate(ProcessPlace{}, korvane::pool::hooks::PoolRequest(size));
    korvane::pool::hooks::OnHandedOut(block, size);
    return block;
}

void operator delete(void* block) noexcept {
    if (!korvane::pool::hooks::OnReleasing(block)) return;
    korvane::pool::PoolRelease(ProcessPlace{}, block);
}

#ifdef KORVANE_CHECKED
// The checked build's heap blocks know whether new or new[] made them, for
// the reports of a release by the other form.
void* operator new[](size_t size) {
    if (korvane::pool::hooks::GuardDue())
        if (void* guarded = korvane::pool::hooks::NewGuarded(size, __builtin_frame_address(0),
                                                             korvane::pool::hooks::kArrayForm))
            return guarded;
    void* block =
        korvane::pool::PoolAllocate(ProcessPlace{}, korvane::pool::hooks::PoolRequest(size));
    korvane::pool::hooks::OnHandedOut(block, size, korvane::pool::hooks::kArrayForm);
    return block;
}

void operator delete[](void* block) noexcept {
    if (!korvane::pool::hooks::OnReleasing(block, korvane::pool::hooks::kArrayForm)) return;
    korvane::pool::PoolRelease(ProcessPlace{}, block);
}
#else
void* operator new[](size_t size) { return operator new(size); }

void operator delete[](void* block) noexcept { operator delete(block); }
#endif

// Not exported: they keep the library's own sized calls on the same pool
// (the MinGW import library maps clients' calls of these onto the four
// exported operators).
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }
