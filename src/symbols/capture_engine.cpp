// capture_engine.cpp - see capture_engine.h.
#include "symbols/capture_engine.h"

#include "symbols/symbol_handler.h"
#include "symbols/symbol_lookup.h"

namespace korvane::symbols {

// Ties one symbol session to the object's lifetime: the handle obtained here serves each Resolve
// call and is handed back in the destructor.
CaptureEngine::CaptureEngine() : hProcess(OpenOwnSession()) {}

CaptureEngine::~CaptureEngine() { CloseOwnSession(hProcess); }

void CaptureEngine::Resolve(SCallStackEntry& entry) {
    LookUpSymbol(hProcess, entry.nAddress, nullptr, &entry.sFile, &entry.nLine, &entry.sFunction);
}

}  // namespace korvane::symbols
