// symbol_warm_up.cpp - SymAccessTest: runs the process-wide engine and a
// capture once, for a client that wants to see both work (or warm them up).
// Everything it finds is dropped.
#include "Korvane.h"

#include "symbols/current_point.h"
#include "symbols/debug_help.h"

void SymAccessTest() {
    CSymEngine& engine = GetSymEngine();
    const korvane::symbols::CodePoint here = korvane::symbols::TakeCurrentPoint();

    CSymString module;
    CSymString file;
    CSymString symbol;
    int line = 0;
    engine.GetSymbol(here.nProgramCounter, &module, &file, &line, &symbol);

    constexpr int kEntries = 100;
    SCallStackEntry entries[kEntries];
    korvane::debug_help::PointContext start(here.nProgramCounter, here.nFramePointer,
                                            here.nStackPointer);
    CollectCallStack(start.Pointers(), entries, kEntries);
}
