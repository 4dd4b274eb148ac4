// capture_engine.h - the symbol engine of one call-stack capture.
//
// It opens the symbol handler with the same steps as CSymEngine, but on a
// process handle of its own (symbol_handler.h): a capture that opened and
// cleaned up a session on GetCurrentProcess() would end the process-wide
// engine's session with it.
#ifndef KORVANE_SYMBOLS_CAPTURE_ENGINE_H
#define KORVANE_SYMBOLS_CAPTURE_ENGINE_H

#include "Korvane.h"

namespace korvane::symbols {

class CaptureEngine {
public:
    CaptureEngine();   // duplicates the process handle and opens a session on it
    ~CaptureEngine();  // ends the session, then closes the handle
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    // The session's handle, for the stack walker; null without a session.
    void* Process() const { return hProcess; }

    // Resolves `entry.nAddress` into its file, line and function: "?", 0 and
    // "?" first, then whatever resolves.
    void Resolve(SCallStackEntry& entry);

private:
    void* hProcess;  // the duplicate handle while a session is open
};

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_CAPTURE_ENGINE_H
