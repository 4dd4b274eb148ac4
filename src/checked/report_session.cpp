// report_session.cpp - the checked reports' symbol session (symbol_handler.h).
#include "symbols/debug_help.h"
#include "symbols/symbol_handler.h"

namespace korvane::symbols {

void* OpenReportSession() {
    void* own = debug_help::DuplicateCurrentProcess();
    if (own == nullptr) return nullptr;
    AddSessionOptions();
    if (debug_help::InitializeReportHandler(own)) return own;
    debug_help::CloseProcess(own);
    return nullptr;
}

}  // namespace korvane::symbols
