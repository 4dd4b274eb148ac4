// process_frames.cpp - see process_frames.h.
#include "symbols/process_frames.h"

#include <new>

#include "module/platform.h"
#include "symbols/debug_help.h"
#include "symbols/dwarf_index.h"
#include "symbols/pe_sections.h"
#include "symbols/symbol_handler.h"

namespace korvane::symbols {

namespace {

constexpr uint32_t kHeaderBytes = 4096;  // the image's first page, always mapped
constexpr uint32_t kTextBytes = 1024;
constexpr uint32_t kListedModules = 1024;

constexpr dwarf::TableMemory kMemory{&os::SystemHeapAllocate, &os::SystemHeapFree};

enum State : uint32_t { kUnread, kReady, kSkipped };

// A relocated image's header in memory may name its new base: the file is
// told to be the image by its time stamp, size, entry point and section
// table, which loading leaves as they are.
bool SameImage(const dwarf::ImageFacts& loaded, const dwarf::ImageFacts& onDisk) {
    return loaded.nTimeStamp == onDisk.nTimeStamp && loaded.nImageSize == onDisk.nImageSize &&
           loaded.nEntryPoint == onDisk.nEntryPoint && loaded.nLayoutHash == onDisk.nLayoutHash;
}

char* CopyText(const char* text) {
    uint32_t length = 0;
    while (text[length] != '\0') ++length;
    char* copy = static_cast<char*>(os::SystemHeapAllocate(length + 1));
    if (copy == nullptr) return nullptr;
    for (uint32_t i = 0; i <= length; ++i) copy[i] = text[i];
    return copy;
}

struct Module {
    uint32_t nBase;
    dwarf::ImageFacts loaded;  // from the image's header in the process
    dwarf::ImageFacts onDisk;
    uint32_t nState;
    char* szPath;
    os::FileView view;
    dwarf::Index* pIndex;
};

void Release(Module& module) {
    if (module.pIndex != nullptr) {
        module.pIndex->~Index();
        os::SystemHeapFree(module.pIndex);
    }
    os::UnmapImageFile(module.view);
    if (module.szPath != nullptr) os::SystemHeapFree(module.szPath);
    module = Module();
}

// Maps the module's file and builds its tables; the module is skipped for
// good when there is nothing to read or the file is not the loaded image.
void Open(Module& module) {
    module.nState = kSkipped;
    if (!os::MapFile(module.szPath, &module.view)) return;
    dwarf::Sections sections;
    const dwarf::Span file{module.view.pData, module.view.nSize};
    if (!dwarf::FindDwarfSections(file, &sections, &module.onDisk) ||
        !SameImage(module.loaded, module.onDisk) || sections.info.nSize == 0) {
        os::UnmapImageFile(module.view);
        module.view = os::FileView();
        return;
    }
    void* storage = os::SystemHeapAllocate(sizeof(dwarf::Index));
    if (storage == nullptr) return;
    module.pIndex = new (storage) dwarf::Index(kMemory);
    if (module.pIndex->Build(sections)) module.nState = kReady;
}

}  // namespace

struct ProcessModules {
    dwarf::Table<Module> table;
};

namespace {

Module* ModuleAt(ProcessModules* modules, uint32_t address) {
    if (modules == nullptr) return nullptr;
    for (Module& module : modules->table)
        if (address >= module.nBase && address - module.nBase < module.loaded.nImageSize)
            return &module;
    return nullptr;
}

// The module's DWARF answer at `address`; each flag set for what it gave.
bool ReadDwarf(Module& module, uint32_t address, ProcessFrame& frame, bool* lineFound,
               bool* nameFound) {
    if (module.nState == kUnread) Open(module);
    if (module.nState != kReady) return false;
    const uint32_t at = address - module.nBase + module.onDisk.nPreferredBase;
    uint32_t file = 0, line = 0;
    char text[kTextBytes];
    if (module.pIndex->FindLine(at, &file, &line)) {
        char dos[kTextBytes];
        module.pIndex->FilePath(file, text, sizeof text);
        os::DosSourcePath(text, dos, sizeof dos);
        frame.sFile.Set(dos);
        frame.nLine = static_cast<int>(line);
        *lineFound = true;
    }
    if (module.pIndex->FindFunction(at, text, sizeof text)) {
        frame.sFunction.Set(text);
        *nameFound = true;
    }
    return *lineFound || *nameFound;
}

}  // namespace

ProcessFrames::ProcessFrames(void* process) : hProcess(process) {
    void* storage = os::SystemHeapAllocate(sizeof(ProcessModules));
    pModules = storage != nullptr ? new (storage) ProcessModules : nullptr;
    if (pModules != nullptr) pModules->table.Use(kMemory);
}

ProcessFrames::~ProcessFrames() {
    CloseSymbolHandler(hSession);
    if (pModules == nullptr) return;
    for (Module& module : pModules->table) Release(module);
    pModules->~ProcessModules();
    os::SystemHeapFree(pModules);
}

uint32_t ProcessFrames::ModuleCount() const {
    return pModules != nullptr ? pModules->table.Count() : 0;
}

bool ProcessFrames::AddModule(uint32_t base, const char* path) {
    if (pModules == nullptr) return false;
    uint8_t header[kHeaderBytes];
    dwarf::Sections none;
    Module module = Module();
    if (!os::ReadProcessBytes(hProcess, base, header, kHeaderBytes) ||
        !dwarf::FindDwarfSections(dwarf::Span{header, kHeaderBytes}, &none, &module.loaded))
        return false;
    module.nBase = base;
    module.nState = kUnread;
    module.szPath = CopyText(path);
    if (module.szPath == nullptr) return false;
    RemoveModule(base);
    if (pModules->table.Add(module)) return true;
    Release(module);
    return false;
}

void ProcessFrames::RemoveModule(uint32_t base) {
    if (pModules == nullptr) return;
    dwarf::Table<Module>& table = pModules->table;
    for (uint32_t i = 0; i < table.Count(); ++i) {
        if (table[i].nBase != base) continue;
        Release(table[i]);
        table[i] = table[table.Count() - 1];
        table.Truncate(table.Count() - 1);
        return;
    }
}

uint32_t ProcessFrames::ReadModuleList() {
    if (pModules == nullptr) return 0;
    uintptr_t* bases =
        static_cast<uintptr_t*>(os::SystemHeapAllocate(kListedModules * sizeof(uintptr_t)));
    if (bases == nullptr) return 0;
    const uint32_t listed = debug_help::ListModules(hProcess, bases, kListedModules);
    uint32_t added = 0;
    char path[kTextBytes];
    for (uint32_t i = 0; i < listed && i < kListedModules; ++i) {
        const uint32_t base = static_cast<uint32_t>(bases[i]);
        bool known = false;
        for (const Module& module : pModules->table) known = known || module.nBase == base;
        if (!known && debug_help::ModulePath(hProcess, base, path, sizeof path) &&
            AddModule(base, path))
            ++added;
    }
    os::SystemHeapFree(bases);
    return added;
}

void* ProcessFrames::Session() {
    if (!bSessionTried) {
        bSessionTried = true;
        hSession = OpenSymbolHandler(hProcess);
    }
    return hSession;
}

bool ProcessFrames::Resolve(uint32_t address, frames::FrameKind kind, ProcessFrame& frame) {
    frame.nModuleBase = 0;
    frame.sModule.Set(frames::kUnresolved);
    frame.sFile.Set(frames::kUnresolved);
    frame.sFunction.Set(frames::kUnresolved);
    frame.nLine = 0;
    const uint32_t at = frames::LookUpAddress(address, kind);
    bool lineFound = false, nameFound = false;
    if (Module* module = ModuleAt(pModules, at)) {
        frame.nModuleBase = module->nBase;
        frame.sModule.Set(module->szPath);
        ReadDwarf(*module, at, frame, &lineFound, &nameFound);
    }
    if (lineFound && nameFound) return true;
    if (void* session = Session()) {
        if (frame.nModuleBase == 0) debug_help::FindModuleImage(session, at, frame.sModule);
        if (!lineFound)
            lineFound = debug_help::FindSourceLine(session, at, &frame.sFile, &frame.nLine);
        if (!nameFound) nameFound = debug_help::FindSymbolName(session, at, frame.sFunction);
    }
    return frame.nModuleBase != 0 || lineFound || nameFound;
}

}  // namespace korvane::symbols
