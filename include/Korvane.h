// Korvane.h - the public interface of Korvane.dll.
//
// Link against Korvane.dll (MinGW: libKorvane.dll.a; MSVC: Korvane.lib) and
// every global new/delete of the program is served by Korvane's allocator:
// requests of up to 32,768 bytes made on the pool's owner thread (the first
// thread that asks for one) come from a fast header-less pool, everything
// else from the C run-time heap. The operators never throw: a request the
// heap cannot satisfy returns null.
#ifndef KORVANE_H
#define KORVANE_H

#include <stddef.h>

#if defined(KORVANE_BUILDING_DLL)
// The library exports by name through its .def file, never by attribute:
// an attribute would add the compiler's own spellings to the export table.
#  define KORVANE_API
#else
#  define KORVANE_API __declspec(dllimport)
#endif

// ---- Allocation operators -------------------------------------------------
void* operator new(size_t size);
void* operator new[](size_t size);
void operator delete(void* block) noexcept;
void operator delete[](void* block) noexcept;

// Ends pool service on the calling thread. Called on the owner thread, it ends
// pool allocation for the rest of the process; elsewhere it changes nothing.
KORVANE_API void DisableFastMemAlloc();

// ---- Debugger output -----------------------------------------------------
// printf-style trace: the formatted text goes to the debugger output stream
// as one message, exactly as formatted (add "\n" yourself). Messages longer
// than 23,999 characters are cut. Safe to call from any thread.
KORVANE_API void DebugTraceMMgr(const char* format, ...);

// Prints, through DebugTraceMMgr, how well each chunk of the pool is used:
// committed and free bytes, utilisation and fragmentation per chunk and in
// total, and the bytes in used pages. Call it on the pool's owner thread, or
// while the owner neither allocates nor releases. Prints nothing before the
// pool exists.
KORVANE_API void DumpMemoryBlockUtilization();

// ---- Exported data --------------------------------------------------------
// Block sizes of the pool's 24 size classes, 8 to 32,768 bytes, ascending.
KORVANE_API extern int nDumbAllocBlockSizes[];

// A word reserved for clients; the library never reads or writes it.
KORVANE_API extern int nBlameLinker;

// The 30 bucket-count primes of the tracker's hash tables, ascending.
template <class _Dummy>
struct _Stl_prime {
    static const unsigned int _M_list[30];
};
template <>
KORVANE_API const unsigned int _Stl_prime<bool>::_M_list[30];

#endif  // KORVANE_H
