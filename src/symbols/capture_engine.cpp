// capture_engine.cpp - see capture_engine.h.
#include "symbols/capture_engine.h"

#include "symbols/debug_help.h"
#include "symbols/symbol_handler.h"
#include "symbols/symbol_lookup.h"

namespace korvane::symbols {

CaptureEngine::CaptureEngine()
    : ownHandle_(debug_help::DuplicateCurrentProcess()),
      process_(ownHandle_ ? OpenSymbolHandler(ownHandle_) : nullptr) {}

CaptureEngine::~CaptureEngine() {
    CloseSymbolHandler(process_);
    if (ownHandle_) debug_help::CloseProcess(ownHandle_);
}

void CaptureEngine::Resolve(SCallStackEntry& entry) {
    LookUpSymbol(process_, entry.nAddress, nullptr, &entry.sFile, &entry.nLine, &entry.sFunction);
}

}  // namespace korvane::symbols
