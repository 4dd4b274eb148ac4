// dwarf_modules.cpp - see dwarf_modules.h.
#include "symbols/dwarf_modules.h"

#include <stdarg.h>
#include <string.h>

#include <new>

#include "module/module_life.h"
#include "module/platform.h"
#include "symbols/dwarf_index.h"
#include "symbols/pe_sections.h"

namespace korvane::symbols {

namespace {

// A slot is taken for each distinct module base looked up, skipped modules included, and the count
// falls back only in ReleaseDwarfModules. With 128 taken, an address in a further module stays
// unresolved, while modules already in the table still answer.
constexpr uint32_t kMaxModules = 128;
constexpr uint32_t kHeaderBytes = 4096;  // the image's first page, always mapped
constexpr uint32_t kTextBytes = 1024;

enum State : uint32_t { kSkipped, kReady };

// Every member initialised, so that the table below is constant data: the
// module runs no static constructors.
struct Module {
    uintptr_t nBase = 0;
    dwarf::ImageFacts facts;  // of the loaded image
    // A skipped module keeps its slot, so that a module with nothing to read is not mapped and
    // parsed again at every lookup.
    uint32_t nState = kSkipped;
    // The index points into this mapping for its names and paths, so the view has to outlive
    // `pIndex`.
    os::FileView view;
    dwarf::Index* pIndex = nullptr;
    char** ppPaths = nullptr;  // the DOS form of each file, made at its first lookup
};

// A Table stores a pointer to its TableMemory, not a copy, so this object needs static life: the
// indexes use it until they are destroyed.
constexpr dwarf::TableMemory kMemory{&os::SystemHeapAllocate, &os::SystemHeapFree};

Module modules[kMaxModules];
uint32_t moduleCount = 0;
bool exitRoutineRegistered = false;

void Note(const char* format, ...) {
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    os::FormatBounded(text, sizeof text, format, arguments);
    va_end(arguments);
    os::DebugOutput(text);
}

void Release(Module& module) {
    if (module.ppPaths) {
        // The cached paths go first, because their number is known only from the index, which the
        // next step destroys.
        for (uint32_t i = 0; i < module.pIndex->FileCount(); ++i)
            if (module.ppPaths[i]) os::SystemHeapFree(module.ppPaths[i]);
        os::SystemHeapFree(module.ppPaths);
    }
    if (module.pIndex) {
        // The index was made by placement new in system heap storage, so its destructor is called
        // by hand and the block goes back to that heap, not to operator delete.
        module.pIndex->~Index();
        os::SystemHeapFree(module.pIndex);
    }
    // Unmapped only after the index that points into it is gone.
    os::UnmapImageFile(module.view);
    module = Module();
}

void ReleaseAtUnload() {
    if (module::ProcessEnding()) return;  // the process takes it all back
    ReleaseDwarfModules();
}

// The image's own facts, from its header in memory.
dwarf::ImageFacts LoadedFacts(uintptr_t base) {
    dwarf::Sections none;
    dwarf::ImageFacts facts;
    const dwarf::Span header{reinterpret_cast<const uint8_t*>(base), kHeaderBytes};
    dwarf::FindDwarfSections(header, &none, &facts);
    return facts;
}

bool SameImage(const dwarf::ImageFacts& a, const dwarf::ImageFacts& b) {
    return a.nTimeStamp == b.nTimeStamp && a.nImageSize == b.nImageSize &&
           a.nPreferredBase == b.nPreferredBase;
}

// Maps the image's file and builds its tables; the module stays skipped
// when there is nothing to read or the file is not this image.
void Open(Module& module, uintptr_t base, const dwarf::ImageFacts& loaded) {
    module = Module();
    module.nBase = base;
    module.facts = loaded;
    module.nState = kSkipped;
    if (!os::MapImageFile(reinterpret_cast<void*>(base), &module.view)) return;
    dwarf::Sections sections;
    dwarf::ImageFacts onDisk;
    const dwarf::Span file{module.view.pData, module.view.nSize};
    const bool image = dwarf::FindDwarfSections(file, &sections, &onDisk);
    // The file at the module's path may have been replaced since it was loaded. Tables from
    // another build would give wrong lines, so time stamp, image size and preferred base must all
    // agree.
    if (!image || !SameImage(onDisk, loaded) || sections.info.nSize == 0) {
        os::UnmapImageFile(module.view);
        module.view = os::FileView();
        return;
    }
    void* storage = os::SystemHeapAllocate(sizeof(dwarf::Index));
    if (!storage) return;
    module.pIndex = new (storage) dwarf::Index(kMemory);
    if (!module.pIndex->Build(sections)) {
        Note(
            "Korvane: the DWARF sections of the module at 0x%08X fail their checks; its addresses "
            "stay "
            "unresolved\n",
            static_cast<unsigned>(base));
        // Release clears the whole slot, so base and facts are put back after it. The next lookup
        // then finds the slot, sees the same image and returns without a second Build or a second
        // note.
        Release(module);
        module.nBase = base;
        module.facts = loaded;
        return;
    }
    module.nState = kReady;
}

// The ready module that holds `address`, opened at its first lookup.
Module* ModuleFor(uintptr_t address) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(os::ModuleOfAddress(address));
    if (base == 0) return nullptr;
    // Read afresh at every lookup, since the base alone cannot show that another image has been
    // loaded there.
    const dwarf::ImageFacts loaded = LoadedFacts(base);
    // The loader names the program itself for a null address.
    if (address < base || address - base >= loaded.nImageSize) return nullptr;
    Module* module = nullptr;
    for (uint32_t i = 0; i < moduleCount && !module; ++i)
        if (modules[i].nBase == base) module = &modules[i];
    if (module && !SameImage(module->facts, loaded)) {
        Release(*module);  // another image now lies where an unloaded one was
        Open(*module, base, loaded);
    } else if (!module) {
        if (moduleCount == kMaxModules) return nullptr;
        if (!exitRoutineRegistered) {
            // Stays set after ReleaseDwarfModules, so the routine is registered once even when the
            // table is filled again.
            exitRoutineRegistered = true;
            os::RegisterExitRoutine(&ReleaseAtUnload);
        }
        module = &modules[moduleCount++];
        Open(*module, base, loaded);
    }
    return module->nState == kReady ? module : nullptr;
}

uint32_t DwarfAddress(const Module& module, uintptr_t address) {
    // Moves the address from where the module lies to where its DWARF places it. Loaded at
    // 0x00A10000 with a preferred base of 0x00400000, 0x00A11234 becomes 0x00401234.
    return static_cast<uint32_t>(address - module.nBase + module.facts.nPreferredBase);
}

// The file's path in the form dbghelp gives, made once per file.
void SetPath(Module& module, uint32_t file, CSymString& target) {
    const uint32_t count = module.pIndex->FileCount();
    if (!module.ppPaths && count > 0) {
        module.ppPaths = static_cast<char**>(os::SystemHeapAllocate(count * sizeof(char*)));
        // A null entry means a path not made yet; both the test below and Release rely on it.
        if (module.ppPaths) memset(module.ppPaths, 0, count * sizeof(char*));
    }
    if (module.ppPaths && file < count && module.ppPaths[file])
        return target.Set(module.ppPaths[file]);
    char joined[kTextBytes], dos[kTextBytes];
    module.pIndex->FilePath(file, joined, sizeof joined);
    os::DosSourcePath(joined, dos, sizeof dos);
    target.Set(dos);
    // The target is already set here, so a refused allocation costs only the cache: the path is
    // worked out again at the next lookup.
    if (!module.ppPaths || file >= count) return;
    const uint32_t bytes = static_cast<uint32_t>(strlen(dos)) + 1;
    if (char* copy = static_cast<char*>(os::SystemHeapAllocate(bytes))) {
        memcpy(copy, dos, bytes);
        module.ppPaths[file] = copy;
    }
}

bool SetFunction(const Module& module, uint32_t address, CSymString& function) {
    char name[kTextBytes];
    if (!module.pIndex->FindFunction(address, name, sizeof name)) return false;
    function.Set(name);
    return true;
}

}  // namespace

bool FindDwarfLine(uintptr_t address, CSymString* file, int* line, CSymString* function) {
    Module* module = ModuleFor(address);
    if (!module) return false;
    const uint32_t at = DwarfAddress(*module, address);
    uint32_t fileIndex = 0, lineNumber = 0;
    // Comes before any output is written, so a false return leaves the caller's values as they
    // were.
    if (!module->pIndex->FindLine(at, &fileIndex, &lineNumber)) return false;
    if (file) SetPath(*module, fileIndex, *file);
    if (line) *line = static_cast<int>(lineNumber);
    // The result is left aside: a row without a named function still counts as found, and
    // `function` then keeps what it held.
    if (function) SetFunction(*module, at, *function);
    return true;
}

bool FindDwarfFunction(uintptr_t address, CSymString& function) {
    Module* module = ModuleFor(address);
    return module && SetFunction(*module, DwarfAddress(*module, address), function);
}

bool FindRelativeDwarfPath(uintptr_t address, CSymString& file) {
    CSymString path;
    if (!FindDwarfLine(address, &path, nullptr, nullptr)) return false;
    const char* text = path.szText;
    // Rejects a leading slash of either kind and a drive such as "C:". The test for an empty text
    // comes before text[1], which would lie past the terminator.
    if (text[0] == '\\' || text[0] == '/' || (text[0] != '\0' && text[1] == ':')) return false;
    file.Set(text);
    return true;
}

void ReleaseDwarfModules() {
    for (uint32_t i = 0; i < moduleCount; ++i) Release(modules[i]);
    // Each slot was reset by Release, so later lookups can fill the table again from the start.
    moduleCount = 0;
}

}  // namespace korvane::symbols
