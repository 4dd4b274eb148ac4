// symbol_lookup.cpp - see symbol_lookup.h.
#include "symbols/symbol_lookup.h"

#include <stdint.h>

#include "module/platform.h"
#include "symbols/debug_help.h"
#include "symbols/dwarf_modules.h"

namespace korvane::symbols {

namespace {
// Answers a lookup from dbghelp first and then, for a line or name still open, from the module's
// DWARF. The defaults go in before either source is asked, so an output that neither fills keeps
// "?" or 0.
void MarkUnresolved(CSymString* text) {
    if (text) text->Set("?");
}

bool Unresolved(const CSymString& text) { return text.szText[0] == '?' && text.szText[1] == '\0'; }

// The module's DWARF, for what dbghelp left open; its names are UTF-8.
void AskDwarf(unsigned long address, bool lineOpen, bool nameOpen, CSymString* file, int* line,
              CSymString* symbol) {
    if (lineOpen && FindDwarfLine(address, file, line, symbol)) return;
    if (symbol && nameOpen && Unresolved(*symbol)) FindDwarfFunction(address, *symbol);
}

bool EndsWith(const char* text, const char* end) {
    uint32_t textLength = 0, endLength = 0;
    while (text[textLength]) ++textLength;
    while (end[endLength]) ++endLength;
    if (endLength >= textLength) return false;
    for (uint32_t i = 0; i < endLength; ++i)
        if (text[textLength - endLength + i] != end[i]) return false;
    return text[textLength - endLength - 1] == '\\';
}

// dbghelp joins a path that the debug information leaves relative (Wine's own
// DLLs: the unit's folder ".") to the current folder, where the source never
// was. When its answer lies there and the module's DWARF gives the same
// file relative, the relative name stands, as the debug information gives it.
void KeepRelativeName(unsigned long address, CSymString& file) {
    if (!os::InCurrentFolder(file.szText)) return;
    CSymString relative;
    if (FindRelativeDwarfPath(address, relative) && EndsWith(file.szText, relative.szText))
        file.Set(relative.szText);
}

void ToAnsi(CSymString* text) {
    if (text) os::Utf8ToAnsi(text->szText, sizeof text->szText);
}
}  // namespace

void WriteUnresolved(CSymString* module, CSymString* file, int* line, CSymString* symbol) {
    MarkUnresolved(module);
    MarkUnresolved(file);
    MarkUnresolved(symbol);
    if (line) *line = 0;
}

bool LookUpSymbol(void* process, unsigned long address, CSymString* module, CSymString* file,
                  int* line, CSymString* symbol, NameForm form) {
    WriteUnresolved(module, file, line, symbol);
    const bool wantLine = file || line;
    bool lineFound = false, nameFound = false;
    if (process) {
        const uint64_t wide = address;
        if (module) debug_help::FindModuleImage(process, wide, *module);
        const bool utf8 = form == NameForm::kUtf8;
        if (symbol)
            nameFound = utf8 ? debug_help::FindSymbolNameUtf8(process, wide, *symbol)
                             : debug_help::FindSymbolName(process, wide, *symbol);
        if (wantLine)
            lineFound = utf8 ? debug_help::FindSourceLineUtf8(process, wide, file, line)
                             : debug_help::FindSourceLine(process, wide, file, line);
        if (lineFound && file) KeepRelativeName(address, *file);
    }
    if (!lineFound && (wantLine || !nameFound)) {
        AskDwarf(address, wantLine, !nameFound, file, line, symbol);
        if (form == NameForm::kAnsi) {  // dbghelp's ANSI names seldom form UTF-8: they stay
            ToAnsi(file);
            ToAnsi(symbol);
        }
    }
    return process != nullptr;
}

}  // namespace korvane::symbols
