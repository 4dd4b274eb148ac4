// process_frames.h - frames of another process resolved into module, file,
// line and function: for a debugger of that process (the monitor), beside
// the in-process lookup of symbol_lookup.h.
//
// The modules come from what the debugger sees (AddModule at each module
// load, RemoveModule at each unload) or from the process's own loaded-module
// list (ReadModuleList, once its loader has run). A module's image file is
// read by the DWARF reader (dwarf_index.h), mapped once at the first lookup
// in it, and only when the image in the process has the file's time stamp,
// size and base; where its DWARF has no line (or no function) for the
// address, the symbol handler answers, on a session of its own on the
// process's handle (opened at the first such lookup, with the modules loaded
// then), as it does for PDB files. Texts take the in-process lookup's forms:
// DOS paths, qualified names without parameters, "?" and 0 for what does
// not resolve.
//
// Tables and views come from the OS's process heap. Not thread-safe: one
// thread resolves, as one debug loop runs.
#ifndef KORVANE_SYMBOLS_PROCESS_FRAMES_H
#define KORVANE_SYMBOLS_PROCESS_FRAMES_H

#include <stdint.h>

#include "Korvane.h"
#include "symbols/frame_forms.h"

namespace korvane::symbols {

struct ProcessModules;  // the known modules (process_frames.cpp)

struct ProcessFrame {
    uint32_t nModuleBase = 0;  // 0: no known module holds the address
    CSymString sModule;        // the module's image file; "?" when none is known
    CSymString sFile;
    CSymString sFunction;
    int nLine = 0;
};

class ProcessFrames {
public:
    // `process`: a handle with query and read access (a debugger's), which
    // stays the caller's and must outlive the resolver.
    explicit ProcessFrames(void* process);
    ~ProcessFrames();  // ends the session, gives back the tables and views
    ProcessFrames(const ProcessFrames&) = delete;
    ProcessFrames& operator=(const ProcessFrames&) = delete;

    // The module loaded at `base` from the image file at `path` (a DOS path,
    // UTF-8);
    // false when its header cannot be read in the process or memory was
    // refused. A module already known at that base is replaced.
    bool AddModule(uint32_t base, const char* path);
    void RemoveModule(uint32_t base);
    // Adds each module of the process's loaded-module list not known yet;
    // returns how many were added.
    uint32_t ReadModuleList();

    // Resolves the frame at `address`, looked up by the frame rule of `kind`
    // (frame_forms.h); false when nothing but the defaults could be given.
    bool Resolve(uint32_t address, frames::FrameKind kind, ProcessFrame& frame);

    uint32_t ModuleCount() const;

private:
    void* Session();

    void* hProcess;
    void* hSession =
        nullptr;  // the handler's session on hProcess; null until opened or when refused
    bool bSessionTried = false;
    ProcessModules* pModules;  // null when its memory was refused
};

}  // namespace korvane::symbols

#endif  // KORVANE_SYMBOLS_PROCESS_FRAMES_H
