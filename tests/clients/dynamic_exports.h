// dynamic_exports.h - Korvane.dll's twenty exports found at run time by
// their decorated names, with the types to call them through. The members
// are thiscall, as both compilers make them; the free functions are cdecl.
#ifndef KORVANE_DYNAMIC_EXPORTS_H
#define KORVANE_DYNAMIC_EXPORTS_H

#include <windows.h>

#include "Korvane.h"

namespace dynamic_client {

enum Export {
    kNew,
    kNewArray,
    kDelete,
    kDeleteArray,
    kDisableFastMemAlloc,
    kDebugTraceMMgr,
    kDumpMemoryBlockUtilization,
    kSymEngineConstructor,
    kSymEngineDestructor,
    kGetSymbol,
    kGetSymEngine,
    kCollectCallStackHere,
    kCollectCallStackFromException,
    kSymAccessTest,
    kDebugRegister,
    kDebugFree,
    kDumpMemoryStats,
    kBlockSizes,
    kBlameLinker,
    kPrimes,
    kExportCount
};

using AllocateFn = void* (*)(unsigned int);
using ReleaseFn = void (*)(void*);
using ProcedureFn = void (*)();
using TraceFn = void (*)(const char*, ...);
using ConstructFn = CSymEngine*(__thiscall*)(CSymEngine*);
using DestructFn = void(__thiscall*)(CSymEngine*);
using GetSymbolFn = bool(__thiscall*)(CSymEngine*, unsigned long, CSymString*, CSymString*, int*,
                                      CSymString*);
using GetSymEngineFn = CSymEngine& (*)();
using CollectHereFn = int (*)(SCallStackEntry*, int);
using CollectFromExceptionFn = int (*)(_EXCEPTION_POINTERS*, SCallStackEntry*, int);
using RegisterFn = void (*)(unsigned int, void*);

class KorvaneExports {
public:
    // Looks every name up; false when one is missing (MissingName says which).
    bool Find(HMODULE korvane);
    const char* MissingName() const { return missing_; }

    template <class T>
    T As(Export which) const {
        return reinterpret_cast<T>(addresses_[which]);
    }

private:
    void* addresses_[kExportCount] = {};
    const char* missing_ = nullptr;
};

}  // namespace dynamic_client

#endif
