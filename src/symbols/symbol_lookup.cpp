// symbol_lookup.cpp - see symbol_lookup.h.
#include "symbols/symbol_lookup.h"

#include <stdint.h>

#include "symbols/debug_help.h"
#include "symbols/dwarf_modules.h"

namespace korvane::symbols {

namespace {
void MarkUnresolved(CSymString* text) {
    if (text) text->Set("?");
}

bool Unresolved(const CSymString& text) { return text.szText[0] == '?' && text.szText[1] == '\0'; }

// The module's DWARF, for what dbghelp left open.
void AskDwarf(unsigned long address, bool lineOpen, bool nameOpen, CSymString* file, int* line,
              CSymString* symbol) {
    if (lineOpen && FindDwarfLine(address, file, line, symbol)) return;
    if (symbol && nameOpen && Unresolved(*symbol)) FindDwarfFunction(address, *symbol);
}
}  // namespace

bool LeaveUnresolved(CSymString* module, CSymString* file, int* line, CSymString* symbol) {
    MarkUnresolved(module);
    MarkUnresolved(file);
    MarkUnresolved(symbol);
    if (line) *line = 0;
    return false;
}

bool LookUpSymbol(void* process, unsigned long address, CSymString* module, CSymString* file,
                  int* line, CSymString* symbol) {
    LeaveUnresolved(module, file, line, symbol);
    const bool wantLine = file || line;
    bool lineFound = false, nameFound = false;
    if (process) {
        const uint64_t wide = address;
        if (module) debug_help::FindModuleImage(process, wide, *module);
        if (symbol) nameFound = debug_help::FindSymbolName(process, wide, *symbol);
        if (wantLine) lineFound = debug_help::FindSourceLine(process, wide, file, line);
    }
    if (!lineFound && (wantLine || !nameFound))
        AskDwarf(address, wantLine, !nameFound, file, line, symbol);
    return process != nullptr;
}

}  // namespace korvane::symbols
