// symbol_lookup.h - what CSymEngine::GetSymbol does, for any session handle.
#ifndef KORVANE_SYMBOLS_SYMBOL_LOOKUP_H
#define KORVANE_SYMBOLS_SYMBOL_LOOKUP_H

#include "Korvane.h"

namespace korvane::symbols {

// Writes the defaults first ("?" into each given text, 0 into *line), then,
// when `process` has a session, makes the three independent lookups whose
// outputs are wanted: module image, function name, and source line (for
// `file` or `line`). False only for a null `process`.
bool LookUpSymbol(void* process, unsigned long address, CSymString* module, CSymString* file,
                  int* line, CSymString* symbol);

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_SYMBOL_LOOKUP_H
