// symbol_handler.cpp - see symbol_handler.h.
#include "symbols/symbol_handler.h"

#include <stdint.h>

#include "symbols/debug_help.h"

namespace korvane::symbols {

namespace {
constexpr uint32_t kDeferredLoads = 0x4;  // SYMOPT_DEFERRED_LOADS
constexpr uint32_t kLoadLines = 0x10;     // SYMOPT_LOAD_LINES
}  // namespace

void* OpenSymbolHandler(void* process) {
    debug_help::AddHandlerOptions(kDeferredLoads | kLoadLines);
    return debug_help::InitializeHandler(process) ? process : nullptr;
}

void CloseSymbolHandler(void* process) {
    if (process) debug_help::CleanupHandler(process);
}

}  // namespace korvane::symbols
