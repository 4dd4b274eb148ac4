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

// The MinGW start-up code linked into each program and DLL: what it makes
// itself (the copy of argv, with the heap watched) is its own, kept for
// the run, made before the program's first line: neither listed nor
// counted, as a block made before the watch began.
const char* const kStartUpRoutines[] = {
    "__tmainCRTStartup", "__DllMainCRTStartup", "_CRT_INIT", "pre_c_init", "pre_cpp_init",
};

// The innermost frame's function; false when it does not resolve.
bool InnermostName(void* session, const InternedStack& stack, CSymString** name) {
    if (stack.nFrames == 0) return false;
    *name = new (nameStorage) CSymString;
    int line = 0;
    return symbols::LookUpSymbol(session, stack.Frames()[0] - 1, nullptr, nullptr, &line, *name,
                                 kReportNames) &&
           (*name)->szText[0] != '\0' && (*name)->szText[0] != '?';
}

bool MadeByStartUp(void* session, const InternedStack& stack) {
    CSymString* name;
    if (!InnermostName(session, stack, &name)) return false;
    for (const char* routine : kStartUpRoutines)
        if (SameText(name->szText, routine)) return true;
    return false;
}

// The MinGW run-time libraries that a program links statically and that
// call malloc for what they keep for the run (left out as the start-up
// code's blocks are): winpthreads (its thread,
// key and lock records) and the emulated thread-local storage.
const char* const kStaticRuntimePrefixes[] = {
    "pthread_",        "__pthread_", "_pthread_", "mutex_impl_",
    "pop_pthread_mem", "__emutls",   "emutls_",   "__mingw",
};

bool StartsWith(const char* text, const char* start) {
    while (*start != '\0' && *text == *start) ++text, ++start;
    return *start == '\0';
}

// Whether a frame past the innermost, below the first frame of a system
// DLL, is named code of a module outside the system folder, Korvane.dll and
// the run-time: code without names that such code called (a stripped DLL, a
// DLL's own static libstdc++ operator new) made the block for the program,
// not for the run-time's own keeping. Above a system DLL's frame the
// program's code did not call it: there the loader ran a DLL's
// initialisation (a plug-in's static libstdc++ makes its emergency pool
// when LoadLibrary loads it), or the system started a thread.
bool CalledFromNamedCode(void* session, const InternedStack& stack) {
    uintptr_t ownLow, ownHigh;
    os::OwnModuleRange(&ownLow, &ownHigh);
    for (uint32_t i = 1; i < stack.nFrames; ++i) {
        const uint32_t address = stack.Frames()[i];
        void* module = os::ModuleOfAddress(address);
        char moduleName[260];
        bool inSystemFolder = false;
        if (module == nullptr || reinterpret_cast<uintptr_t>(module) == ownLow ||
            InRuntime(address) ||
            !os::ModuleNameOf(module, moduleName, sizeof moduleName, &inSystemFolder))
            continue;
        if (inSystemFolder) return false;
        CSymString* name = new (nameStorage) CSymString;
        int line = 0;
        if (symbols::LookUpSymbol(session, frames::LookUpAddress(address, frames::kReturnFrame),
                                  nullptr, nullptr, &line, name, kReportNames) &&
            name->szText[0] != '\0' && name->szText[0] != '?')
            return true;
    }
    return false;
}

// A watched block (malloc's kin) whose innermost frame is in such a
// library, or in code without names (the static libstdc++ and libgcc, whose
// DWARF 5 the system's reader cannot read, and whose own pools live as long
// as the process) that no named code of the program's modules called.
bool MadeByStaticRuntime(void* session, const InternedStack& stack) {
    if (!stack.tally.bWatched || stack.nFrames == 0) return false;
    CSymString* name;
    if (!InnermostName(session, stack, &name)) return !CalledFromNamedCode(session, stack);
    for (const char* prefix : kStaticRuntimePrefixes)
        if (StartsWith(name->szText, prefix)) return true;
    return false;
}

bool MadeDuringExit(void* session, const InternedStack& stack) {
    for (uint32_t i = 0; i < stack.nFrames; ++i) {
        const uint32_t address = stack.Frames()[i];
        if (!InRuntime(address)) continue;
        CSymString* name = new (nameStorage) CSymString;
        int line = 0;
        if (symbols::LookUpSymbol(session, frames::LookUpAddress(address, frames::kReturnFrame),
                                  nullptr, nullptr, &line, name, kReportNames) &&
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
        if (session != nullptr && stack.tally.nBlocks != 0 &&
            (MadeByStartUp(session, stack) || MadeByStaticRuntime(session, stack)))
            stack.tally = StackTally{};
        stack.tally.bRuntime =
            session != nullptr && stack.tally.nBlocks != 0 && MadeDuringExit(session, stack);
    });
}

}  // namespace korvane::pool::checked
