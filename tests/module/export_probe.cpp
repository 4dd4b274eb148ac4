// export_probe.cpp - names every export of the public header once, so that
// clang, compiling for the MSVC ABI, spells out the decorated names the DLL
// must export. Compiled by the export-table test, never linked.
#include "Korvane.h"

using Operator = void* (*)(size_t);
using Release = void (*)(void*);
using CaptureHere = int (*)(SCallStackEntry*, int);
using CaptureFrom = int (*)(_EXCEPTION_POINTERS*, SCallStackEntry*, int);

extern void* kExports[];
void* kExports[] = {
    reinterpret_cast<void*>(static_cast<Operator>(&operator new)),
    reinterpret_cast<void*>(static_cast<Operator>(&operator new[])),
    reinterpret_cast<void*>(static_cast<Release>(&operator delete)),
    reinterpret_cast<void*>(static_cast<Release>(&operator delete[])),
    reinterpret_cast<void*>(&DisableFastMemAlloc),
    reinterpret_cast<void*>(&DebugTraceMMgr),
    reinterpret_cast<void*>(&DumpMemoryBlockUtilization),
    reinterpret_cast<void*>(&GetSymEngine),
    reinterpret_cast<void*>(static_cast<CaptureHere>(&CollectCallStack)),
    reinterpret_cast<void*>(static_cast<CaptureFrom>(&CollectCallStack)),
    reinterpret_cast<void*>(&SymAccessTest),
    reinterpret_cast<void*>(&DebugRegister),
    reinterpret_cast<void*>(&DebugFree),
    reinterpret_cast<void*>(&DumpMemoryStats),
    static_cast<void*>(nDumbAllocBlockSizes),
    static_cast<void*>(&nBlameLinker),
    const_cast<unsigned int*>(_Stl_prime<bool>::_M_list),
};

// Constructor, destructor and member function of CSymEngine. No local object
// with a destructor: that would make clang reference its EH frame handler.
void* operator new(size_t, void* place) noexcept;
void ProbeSymEngineMembers(void* storage) {
    CSymEngine* engine = new (storage) CSymEngine;
    engine->GetSymbol(0, nullptr, nullptr, nullptr, nullptr);
    engine->~CSymEngine();
}
