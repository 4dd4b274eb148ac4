// symbol_lookup.h - what CSymEngine::GetSymbol does, for any session handle.
#ifndef KORVANE_SYMBOLS_SYMBOL_LOOKUP_H
#define KORVANE_SYMBOLS_SYMBOL_LOOKUP_H

#include "Korvane.h"

namespace korvane::symbols {

// Writes the defaults first ("?" into each given text, 0 into *line), then,
// when `process` has a session, makes the three independent lookups whose
// outputs are wanted: module image, function name, and source line (for
// `file` or `line`).
//
// Where dbghelp gives no line for the address (or, when only the function
// is wanted, no name), the module's own DWARF answers (dwarf_modules.h): a
// row of its line table gives file, line and, when a function's range holds
// the address, the function, in place of dbghelp's; without a row, its
// function only fills a name that dbghelp left "?". It answers also without
// a session, so that a missing dbghelp still leaves names for MinGW code.
// The module stays dbghelp's alone. A file that dbghelp placed in the
// current folder, which the module's DWARF leaves relative, is printed
// relative, as the debug information gives it.
//
// Names come in the ANSI code page (kAnsi: CSymEngine's, as dbghelp's ANSI
// calls give them; the DWARF's UTF-8 names converted), or in UTF-8 (kUtf8:
// the checked DLL's reports, through dbghelp's wide calls, so a name outside
// the code page reaches the monitor whole).
//
// False only for a null `process`, whatever the DWARF gave.
enum class NameForm { kAnsi, kUtf8 };
bool LookUpSymbol(void* process, unsigned long address, CSymString* module, CSymString* file,
                  int* line, CSymString* symbol, NameForm form = NameForm::kAnsi);

// The defaults alone: "?" into each given text, 0 into *line.
void WriteUnresolved(CSymString* module, CSymString* file, int* line, CSymString* symbol);

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_SYMBOL_LOOKUP_H
