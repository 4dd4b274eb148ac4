// export_probe.cpp - names every export of the public header once, so that
// clang, compiling for the MSVC ABI, spells out the decorated names the DLL
// must export. Compiled by the export-table test, never linked.
#include "Korvane.h"

using Operator = void* (*)(size_t);
using Release = void (*)(void*);

extern void* kExports[];
void* kExports[] = {
    reinterpret_cast<void*>(static_cast<Operator>(&operator new)),
    reinterpret_cast<void*>(static_cast<Operator>(&operator new[])),
    reinterpret_cast<void*>(static_cast<Release>(&operator delete)),
    reinterpret_cast<void*>(static_cast<Release>(&operator delete[])),
    reinterpret_cast<void*>(&DisableFastMemAlloc),
    reinterpret_cast<void*>(&DebugTraceMMgr),
    reinterpret_cast<void*>(&DumpMemoryBlockUtilization),
    static_cast<void*>(nDumbAllocBlockSizes),
    static_cast<void*>(&nBlameLinker),
    const_cast<unsigned int*>(_Stl_prime<bool>::_M_list),
};
