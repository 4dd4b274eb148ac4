// symbol_lookup.cpp - see symbol_lookup.h.
#include "symbols/symbol_lookup.h"

#include <stdint.h>

#include "symbols/debug_help.h"

namespace korvane::symbols {

namespace {
void MarkUnresolved(CSymString* text) {
    if (text) text->Set("?");
}
}  // namespace

bool LookUpSymbol(void* process, unsigned long address, CSymString* module, CSymString* file,
                  int* line, CSymString* symbol) {
    MarkUnresolved(module);
    MarkUnresolved(file);
    MarkUnresolved(symbol);
    if (line) *line = 0;
    if (!process) return false;

    const uint64_t wide = address;
    if (module) debug_help::FindModuleImage(process, wide, *module);
    if (symbol) debug_help::FindSymbolName(process, wide, *symbol);
    if (file || line) debug_help::FindSourceLine(process, wide, file, line);
    return true;
}

}  // namespace korvane::symbols
