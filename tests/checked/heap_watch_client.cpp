// heap_watch_client.exe CASE - the C run-time heap under the checked DLL's
// watch, one case a run (check_heap_watch.sh reads the lines marked
// "// watch: NAME" and what the DLL says of them).
#include <direct.h>
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace {

volatile uintptr_t sink;

template <class T>
T* Keep(T* p) {
    sink = reinterpret_cast<uintptr_t>(p);
    return p;
}

__attribute__((noinline)) void Leaks() {
    Keep(malloc(40));             // watch: malloc
    Keep(_strdup("heap watch"));  // watch: strdup
    Keep(calloc(3, 8));           // watch: calloc
    void* grown = malloc(10);
    memcpy(grown, "0123456789", 10);
    char* bigger = static_cast<char*>(realloc(grown, 64));  // watch: realloc
    if (memcmp(bigger, "0123456789", 10) != 0) puts("realloc lost the bytes");
    Keep(bigger);
}

__attribute__((noinline)) void LateModule() {
    HMODULE module = LoadLibraryA("heap_watch_module.dll");
    auto leak = reinterpret_cast<void* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "MallocFromLateModule")));
    if (leak == nullptr) {
        puts("no late module");
        return;
    }
    Keep(leak());
}

__attribute__((noinline)) void Clean() {
    free(_getcwd(nullptr, 0));
    void* a = malloc(24);
    void* b = calloc(4, 4);
    for (int i = 0; i < 16; ++i)
        if (static_cast<unsigned char*>(b)[i] != 0) puts("calloc's block is not zeroed");
    if (static_cast<unsigned char*>(a)[0] != 0xCD) puts("malloc's block is not filled");
    b = realloc(b, 100);
    if (_msize(b) != 100) printf("_msize %u\n", static_cast<unsigned>(_msize(b)));
    if (realloc(a, 0) != nullptr) puts("realloc(p, 0) returned a block");
    free(b);
    free(_strdup("x"));
    free(_wcsdup(L"x"));
    void* aligned = _aligned_malloc(100, 64);
    if (reinterpret_cast<uintptr_t>(aligned) % 64 != 0) puts("alignment lost");
    _aligned_free(aligned);
    errno = 0;
    if (calloc(0x10000, 0x10000) != nullptr || errno != ENOMEM)
        puts("calloc's overflow not refused");
    FILE* file = fopen("heap_watch_client.exe", "rb");
    if (file != nullptr) fclose(file);
    auto viaLookup = reinterpret_cast<void* (*)(size_t)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "malloc")));
    void* looked = viaLookup(8);
    if (static_cast<unsigned char*>(looked)[0] != 0xCD)
        puts("GetProcAddress gave the unwatched malloc");
    free(looked);
    // Each form released by its own, pool-sized and heap-sized.
    operator delete(operator new(24));
    operator delete[](operator new[](24));
    operator delete(operator new(60000));
    operator delete[](operator new[](60000));
    // _expand in place: shrunk, then grown back within what the block holds.
    unsigned char* e = static_cast<unsigned char*>(malloc(40));
    if (_expand(e, 16) != e || _msize(e) != 16) puts("_expand did not shrink the block in place");
    if (_expand(e, 40) != e || _msize(e) != 40)
        puts("_expand did not grow the block back in place");
    for (int i = 16; i < 40; ++i)
        if (e[i] != 0xCD) {
            printf("_expand's new byte %d is 0x%02X\n", i, e[i]);
            break;
        }
    free(e);
}

__attribute__((noinline)) void MallocToDelete() {
    int* p = static_cast<int*>(malloc(sizeof(int)));  // watch: mismatch-alloc
    delete p;                                         // watch: mismatch-release
}

__attribute__((noinline)) void NewToFree() {
    char* p = new char[100000];  // watch: new-alloc
    free(p);                     // watch: new-release
}

__attribute__((noinline)) void NewToDeleteArray() {
    void* p = operator new(60000);  // watch: new-array-alloc
    operator delete[](p);           // watch: new-array-release
}

__attribute__((noinline)) void NewArrayToDelete() {
    void* p = operator new[](60000);  // watch: array-alloc
    operator delete(p);               // watch: array-release
}

// The same mixes on blocks of the owner's pool.
__attribute__((noinline)) void PoolNewToDeleteArray() {
    void* p = operator new(24);  // watch: pool-new-alloc
    operator delete[](p);        // watch: pool-new-release
}

__attribute__((noinline)) void PoolNewArrayToDelete() {
    void* p = operator new[](24);  // watch: pool-array-alloc
    operator delete(p);            // watch: pool-array-release
}

__attribute__((noinline)) void PoolNewArrayToFree() {
    char* p = new char[24];  // watch: pool-free-alloc
    free(p);                 // watch: pool-free-release
}

// Shrunk in place, then written past its new end.
__attribute__((noinline)) void ExpandThenOverrun() {
    char* p = static_cast<char*>(malloc(40));  // watch: expand-alloc
    if (_expand(p, 20) != p) puts("_expand did not shrink the block in place");
    if (_msize(p) != 20) printf("_msize %u after _expand\n", static_cast<unsigned>(_msize(p)));
    p[20] = 'x';
    free(p);  // watch: expand-found
}

__attribute__((noinline)) void AlignedToFree() {
    void* p = _aligned_malloc(48, 32);  // watch: aligned-alloc
    free(p);                            // watch: aligned-release
}

__attribute__((noinline)) void DoubleFree() {
    void* p = malloc(32);  // watch: double-alloc
    free(p);               // watch: double-first
    free(p);               // watch: double-second
}

__attribute__((noinline)) void Overrun() {
    char* p = static_cast<char*>(malloc(20));  // watch: overrun-alloc
    p[20] = 'x';
    free(p);  // watch: overrun-found
}

// Past the block's 8-byte bound: on a guarded page's neighbour, a fault.
__attribute__((noinline)) void OverrunPage() {
    char* p = static_cast<char*>(malloc(24));  // watch: page-alloc
    p[24] = 'x';                               // watch: page-write
    free(p);
}

__attribute__((noinline)) void InvalidFree() {
    static char notHeap[64];
    free(notHeap + 8);  // watch: invalid
}

}  // namespace

int main(int argc, char** argv) {
    const char* which = argc > 1 ? argv[1] : "leaks";
    if (strcmp(which, "leaks") == 0)
        Leaks(), LateModule();
    else if (strcmp(which, "clean") == 0)
        Clean();
    else if (strcmp(which, "malloc-delete") == 0)
        MallocToDelete();
    else if (strcmp(which, "new-free") == 0)
        NewToFree();
    else if (strcmp(which, "new-delete-array") == 0)
        NewToDeleteArray();
    else if (strcmp(which, "new-array-delete") == 0)
        NewArrayToDelete();
    else if (strcmp(which, "pool-new-delete-array") == 0)
        PoolNewToDeleteArray();
    else if (strcmp(which, "pool-new-array-delete") == 0)
        PoolNewArrayToDelete();
    else if (strcmp(which, "pool-new-array-free") == 0)
        PoolNewArrayToFree();
    else if (strcmp(which, "expand-overrun") == 0)
        ExpandThenOverrun();
    else if (strcmp(which, "aligned-free") == 0)
        AlignedToFree();
    else if (strcmp(which, "double-free") == 0)
        DoubleFree();
    else if (strcmp(which, "overrun") == 0)
        Overrun();
    else if (strcmp(which, "invalid-free") == 0)
        InvalidFree();
    else if (strcmp(which, "overrun-page") == 0)
        OverrunPage();
    else
        return 2;
    return 0;
}
