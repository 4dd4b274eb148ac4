// symbol_handler.h - opening and closing the symbol handler for one process
// handle, the steps every engine of the library takes.
#ifndef KORVANE_SYMBOLS_SYMBOL_HANDLER_H
#define KORVANE_SYMBOLS_SYMBOL_HANDLER_H

namespace korvane::symbols {

// Adds deferred loads and line loading to the handler's options, then starts
// a session for `process` that takes in the modules already loaded. Returns
// `process`, or null when the handler refused; nothing is retried.
void* OpenSymbolHandler(void* process);

// Ends the session of `process`; does nothing for null.
void CloseSymbolHandler(void* process);

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_SYMBOL_HANDLER_H
