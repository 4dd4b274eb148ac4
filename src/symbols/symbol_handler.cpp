// symbol_handler.cpp - see symbol_handler.h.
#include "symbols/symbol_handler.h"

#include <stdint.h>

#include "symbols/debug_help.h"

namespace korvane::symbols {

namespace {
constexpr uint32_t kDeferredLoads = 0x4;  // SYMOPT_DEFERRED_LOADS
constexpr uint32_t kLoadLines = 0x10;     // SYMOPT_LOAD_LINES
// A symbol path on a removable or network drive must never stop a lookup
// (made inside operator delete in the checked build) at a modal dialog.
constexpr uint32_t kFailCriticalErrors = 0x200;  // SYMOPT_FAIL_CRITICAL_ERRORS
constexpr uint32_t kNoPrompts = 0x80000;         // SYMOPT_NO_PROMPTS
}  // namespace

void AddSessionOptions() {
    debug_help::AddHandlerOptions(kDeferredLoads | kLoadLines | kFailCriticalErrors | kNoPrompts);
}

void* OpenSymbolHandler(void* process) {
    AddSessionOptions();
    return debug_help::InitializeHandler(process) ? process : nullptr;
}

void CloseSymbolHandler(void* process) {
    if (process) debug_help::CleanupHandler(process);
}

void* OpenOwnSession() {
    void* own = debug_help::DuplicateCurrentProcess();
    if (own == nullptr) return nullptr;
    if (OpenSymbolHandler(own) != nullptr) return own;
    debug_help::CloseProcess(own);
    return nullptr;
}

void CloseOwnSession(void* process) {
    if (process == nullptr) return;
    debug_help::CleanupHandler(process);
    debug_help::CloseProcess(process);
}

void* OpenProcessSession() {
    if (void* shared = OpenSymbolHandler(debug_help::CurrentProcess())) return shared;
    return OpenOwnSession();
}

void CloseProcessSession(void* process) {
    if (process == debug_help::CurrentProcess())
        CloseSymbolHandler(process);
    else
        CloseOwnSession(process);
}

}  // namespace korvane::symbols
