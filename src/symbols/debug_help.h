// debug_help.h - the door of the symbols subsystem to the debug-help
// library (dbghelp) and to the process and thread handles it is given. Its
// files, debug_help.cpp and checked/debug_help_checked.cpp, are the only
// ones besides the platform layer's that include <windows.h>, and the only
// ones that include <dbghelp.h>. Beside dbghelp they call the kernel32
// functions that serve it: loading dbghelp.dll and finding its entry points,
// the current process and thread handles, duplicating and closing a process
// handle, and (checked build) the loaded modules' list, file names and image
// sizes. Everything else of the OS, the DWARF reader's file mapping
// included, goes through module/platform.h.
//
// The first call below that needs dbghelp finds its entry points. The
// release build loads dbghelp.dll then (from the application's folder or
// System32, never the current directory), but never inside the module
// loader: such a call finds no dbghelp, and a later one outside binds it.
// The checked build imports it. When it is missing or lacks one of them,
// every call behaves as the handler's refusal would: no session, nothing
// found. Inside the loader no call waits for another thread's binding.
//
// Contract:
//   CurrentProcess       the pseudo handle of the calling process.
//   DuplicateCurrentProcess  a real handle of the current process, of the
//                        caller's own (same access); null when refused.
//                        CloseProcess closes such a handle.
//   AddHandlerOptions    ORs `bits` into the symbol handler's options, which
//                        belong to the handler as a whole; removes none.
//   InitializeHandler    SymInitialize(process, default search path, invade
//                        the process): true when a session serves `process`.
//   CleanupHandler       SymCleanup(process): ends the session of that handle
//                        value.
//   Bound                true once dbghelp's entry points are found: a call
//                        below then neither loads nor waits.
//   FindEntryPoint       the loaded dbghelp's entry point of that name, for
//                        calls that only one build makes; null when absent.
//   FindModuleImage      SymGetModuleInfo64 with the early 584-byte record; on
//                        success `image` holds the record's ImageName.
//   FindSymbolName       SymFromAddr with 1,000 characters of name room and no
//                        displacement; on success `name` holds the name.
//   FindSourceLine       SymGetLineFromAddr64 with the 24-byte record; on
//                        success `*line` and `file`, each when given, hold the
//                        line number and the file name.
//   FindSymbolNameUtf8, FindSourceLineUtf8  the same lookups through dbghelp's
//                        wide entry points, the names in UTF-8 (through the
//                        ANSI ones, converted, when a dbghelp has no wide
//                        ones).
//   The Find calls write nothing on failure, and return whether the lookup
//   succeeded.
//   InitializeReportHandler  (checked build only, debug_help_checked.cpp)
//                        SymInitializeW(process, the folders of the modules
//                        loaded now, invade the process) with _NT_SYMBOL_PATH
//                        ignored for it: the reports' session.
//   RefreshModules       (checked build only) makes a session that stays
//                        open take in the modules loaded and unloaded since
//                        it opened (through their wide, long paths), their
//                        folders added to its search path.
//   ListModules          (the other-process resolver only,
//                        debug_help_process.cpp) the bases of the modules in
//                        another process's loaded-module list, at most `room`
//                        of them written; returns how many there are (0 when
//                        the list cannot be read, as before the process's
//                        loader has run).
//   ModulePath           (the same) the image file of the module at `base` in
//                        that process, a DOS path in UTF-8 (any name the file
//                        system takes); false when unknown or cut.
//   PointContext         a CONTEXT that holds only Eip, Ebp and Esp (all else
//                        zero), with exception pointers to it.
//   StackWalk            StackWalk64 over the calling thread from a context:
//                        each Next steps one frame outward (the first gives
//                        the start frame) until the walker fails or reports
//                        a zero program counter. It walks on a CONTEXT of its
//                        own, a copy of the start record, which stays as it
//                        was; the module-base and function-table routines are
//                        dbghelp's own.
#ifndef KORVANE_SYMBOLS_DEBUG_HELP_H
#define KORVANE_SYMBOLS_DEBUG_HELP_H

#include <stdint.h>

#include "Korvane.h"

namespace korvane::debug_help {

void* CurrentProcess();
void* DuplicateCurrentProcess();
void CloseProcess(void* process);

void AddHandlerOptions(uint32_t bits);
bool InitializeHandler(void* process);
void CleanupHandler(void* process);
bool Bound();
void* FindEntryPoint(const char* name);

bool FindModuleImage(void* process, uint64_t address, CSymString& image);
bool FindSymbolName(void* process, uint64_t address, CSymString& name);
bool FindSourceLine(void* process, uint64_t address, CSymString* file, int* line);
bool FindSymbolNameUtf8(void* process, uint64_t address, CSymString& name);
bool FindSourceLineUtf8(void* process, uint64_t address, CSymString* file, int* line);

bool InitializeReportHandler(void* process);
void RefreshModules(void* process);

uint32_t ListModules(void* process, uintptr_t* bases, uint32_t room);
bool ModulePath(void* process, uintptr_t base, char* path, uint32_t room);

// Sizes of the platform records kept inside the classes below; checked
// against the platform's header in debug_help.cpp.
constexpr uint32_t kContextBytes = 716;     // CONTEXT, i386
constexpr uint32_t kStackFrameBytes = 264;  // STACKFRAME64

class PointContext {
public:
    PointContext(uint32_t programCounter, uint32_t framePointer, uint32_t stackPointer);
    PointContext(const PointContext&) = delete;
    PointContext& operator=(const PointContext&) = delete;

    _EXCEPTION_POINTERS* Pointers();

private:
    alignas(4) unsigned char context[kContextBytes];
    alignas(4) unsigned char pointers[2 * sizeof(void*)];  // EXCEPTION_POINTERS
};

class StackWalk {
public:
    StackWalk(void* process, const _EXCEPTION_POINTERS& start);
    StackWalk(const StackWalk&) = delete;
    StackWalk& operator=(const StackWalk&) = delete;

    // The next frame's program counter (its low 32 bits); false at the end.
    bool Next(uint32_t* programCounter);

private:
    void* hProcess;
    alignas(8) unsigned char frame[kStackFrameBytes];
    alignas(4) unsigned char context[kContextBytes];
};

}  // namespace korvane::debug_help

#endif  // KORVANE_SYMBOLS_DEBUG_HELP_H
