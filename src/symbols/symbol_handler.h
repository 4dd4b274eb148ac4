// symbol_handler.h - opening and closing the symbol handler's sessions, the
// steps every engine of the library takes.
//
// The handler keeps one session per process handle value. Windows refuses
// a second SymInitialize on a value that already has one (error 87), and
// programs often open GetCurrentProcess() themselves (crash reporters,
// stack-trace libraries); Wine accepts the second call and shares the one
// session. A session on a duplicate of the process handle belongs to its
// opener alone, whatever else the process does.
#ifndef KORVANE_SYMBOLS_SYMBOL_HANDLER_H
#define KORVANE_SYMBOLS_SYMBOL_HANDLER_H

namespace korvane::symbols {

// Adds deferred loads, line loading and the two no-dialog options to the
// handler's options, then starts a session for `process` that takes in the
// modules already loaded. Returns `process`, or null when the handler
// refused; nothing is retried.
void* OpenSymbolHandler(void* process);

// The options OpenSymbolHandler adds, alone.
void AddSessionOptions();

// Ends the session of `process`; does nothing for null.
void CloseSymbolHandler(void* process);

// A session on a duplicate of the process handle, which the session owns;
// null when the duplication or the opening was refused (the duplicate is
// then closed again). CloseOwnSession ends it and closes the handle.
void* OpenOwnSession();
void CloseOwnSession(void* process);

// A session on the process's pseudo handle; when the handler refuses that
// one, the opening is tried once more, on a duplicate (OpenOwnSession).
// Null when both were refused. CloseProcessSession ends either kind, and
// closes the handle when it is a duplicate.
void* OpenProcessSession();
void CloseProcessSession(void* process);

#ifdef KORVANE_CHECKED
// The checked DLL's reports' session: on a duplicate handle like
// OpenOwnSession's, with the options above, but its search path is the
// loaded modules' folders and _NT_SYMBOL_PATH is ignored
// (debug_help::InitializeReportHandler). CloseOwnSession ends it.
void* OpenReportSession();
#endif

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_SYMBOL_HANDLER_H
