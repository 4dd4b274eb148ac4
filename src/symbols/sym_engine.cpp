// sym_engine.cpp - CSymEngine: one symbol-handler session on the current
// process's pseudo handle, or on a duplicate of it when the handler refuses
// the pseudo handle (symbol_handler.h).
#include "Korvane.h"

#include "symbols/handler_lock.h"
#include "symbols/symbol_handler.h"
#include "symbols/symbol_lookup.h"

// The constructor is written as a thiscall function under the GCC name of
// the complete-object constructor, because it must return `this`: MSVC
// callers take a constructor's result as the object's address (clang makes
// `return new (p) CSymEngine;` a tail call), while a GCC constructor returns
// nothing. GCC clients and the library reach it under the same name.
extern "C" __attribute__((thiscall)) CSymEngine* ConstructSymEngine(CSymEngine* self) __asm__(
    "__ZN10CSymEngineC1Ev");

// Inside the module loader, with the checked build's handler lock held by
// another thread (handler_lock.h), an engine opens no session, leaves its
// session to the process, and a lookup writes its defaults only.
CSymEngine* ConstructSymEngine(CSymEngine* self) {
    korvane::symbols::HandlerGuard serialised;
    self->hProcess = serialised.Held() ? korvane::symbols::OpenProcessSession() : nullptr;
    return self;
}

CSymEngine::~CSymEngine() {
    korvane::symbols::HandlerGuard serialised;
    if (hProcess && serialised.Held()) korvane::symbols::CloseProcessSession(hProcess);
}

bool CSymEngine::GetSymbol(unsigned long address, CSymString* module, CSymString* file, int* line,
                           CSymString* symbol) {
    korvane::symbols::HandlerGuard serialised;
    if (!serialised.Held()) {
        korvane::symbols::WriteUnresolved(module, file, line, symbol);
        return hProcess != nullptr;
    }
    return korvane::symbols::LookUpSymbol(hProcess, address, module, file, line, symbol);
}
