// runtime_blocks.cpp - see runtime_blocks.h.
#include "checked/runtime_blocks.h"

#include <new>

#include "Korvane.h"
#include "module/platform.h"
#include "checked/report_output.h"
#include "symbols/frame_forms.h"
#include "symbols/symbol_lookup.h"

namespace korvane::pool::checked {
namespace {

constexpr uint32_t kRuntimes = 2;
os::ImageRange runtimes[kRuntimes];
uint32_t runtimeCount;
alignas(CSymString) unsigned char nameStorage[sizeof(CSymString)];

const char* const kExitRoutines[] = {
    "exit", "_exit", "_cexit", "_c_exit", "doexit", "common_exit", "_execute_onexit_table",
};

bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

bool InRuntime(uint32_t address) {
    for (uint32_t i = 0; i < runtimeCount; ++i)
        if (address >= runtimes[i].nLow && address < runtimes[i].nHigh) return true;
    return false;
}

bool MadeDuringExit(void* session, const InternedStack& stack) {
    for (uint32_t i = 0; i < stack.nFrames; ++i) {
        const uint32_t address = stack.Frames()[i];
        if (!InRuntime(address)) continue;
        CSymString* name = new (nameStorage) CSymString;
        int line = 0;
        if (symbols::LookUpSymbol(session, frames::LookUpAddress(address, frames::kReturnFrame), nullptr, nullptr, &line, name,
                                  kReportNames) &&
            IsRuntimeExitRoutine(name->szText))
            return true;
    }
    return false;
}

}  // namespace

void NoteRuntimeLibrary() { runtimeCount = os::RuntimeLibraryRanges(runtimes, kRuntimes); }

bool IsRuntimeExitRoutine(const char* name) {
    for (const char* routine : kExitRoutines)
        if (SameText(name, routine)) return true;
    return false;
}

void ClassifyRuntimeStacks(void* session) {
    NoteRuntimeLibrary();  // a run-time loaded since the load counts too
    ForEachStack([&](InternedStack& stack) {
        stack.aTally.bRuntime = session != nullptr && stack.aTally.nBlocks != 0 && MadeDuringExit(session, stack);
    });
}

}  // namespace korvane::pool::checked
