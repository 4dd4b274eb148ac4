// dwarf_modules.h - file, line and function from a loaded module's own DWARF
// sections, for addresses that dbghelp cannot place (DWARF 5 under Wine,
// every MinGW module on Windows, whose dbghelp reads only PDB).
//
// A module's image file is mapped read-only once, at the first lookup in it,
// and its tables are built then (dwarf_index.h); later lookups are binary
// searches. Tables, views and the cached path forms come from the OS's
// process heap, never from the library's operators. A module whose
// sections fail the checks is noted once on the debugger output and
// skipped; one without DWARF is skipped silently. An image loaded where an
// unloaded one was is told apart by its header's time stamp and size.
//
// Not locked: callers serialise these calls as they serialise dbghelp (the
// checked DLL's handler lock; in the release DLL, the callers' own
// serialisation of the symbol engine).
#ifndef KORVANE_SYMBOLS_DWARF_MODULES_H
#define KORVANE_SYMBOLS_DWARF_MODULES_H

#include <stdint.h>

#include "Korvane.h"

namespace korvane::symbols {

// When the line table of the module holding `address` has a row for it:
// `file` and `*line`, each when given, and `function` (when given) if a
// function's range holds the address; true. False, writing nothing, otherwise.
bool FindDwarfLine(uintptr_t address, CSymString* file, int* line, CSymString* function);

// The qualified name of the function whose range holds `address`; false,
// writing nothing, when there is none.
bool FindDwarfFunction(uintptr_t address, CSymString& function);

// The file of the row for `address` when its debug information leaves it
// relative (neither its directory nor its unit's folder absolute), in the
// DOS form (backslashes); false, writing nothing, when there is no row or
// the path is absolute.
bool FindRelativeDwarfPath(uintptr_t address, CSymString& file);

// Drops every module's tables and view (the library's unload does it).
void ReleaseDwarfModules();

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_DWARF_MODULES_H
