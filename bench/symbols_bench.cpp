// symbols_bench.cpp - the DWARF reader's costs on two DWARF 5 images, which
// Wine's dbghelp does not read: a build of the demo's sources (a program of
// the demo's size) and a DLL with about 10 MB of debug information.
//   The reader alone, on the mapped image file: building the tables (what
//   the first lookup in a module pays), the memory they keep, and a lookup
//   after that (line, path, function), against the 2 us goal.
//   Through Korvane.dll: the first GetSymbol in the loaded DLL and later
//   ones, dbghelp's own failed lookups included.
#include "symbols_bench.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "Korvane.h"
#include "measure.h"
#include "symbols/dwarf_index.h"
#include "symbols/pe_sections.h"

namespace korvane::bench {

namespace {

constexpr double kLookupGoalNs = 2000;
constexpr uint32_t kSamples = 4096;

void* Allocate(uint32_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }
void Release(void* block) { HeapFree(GetProcessHeap(), 0, block); }
const dwarf::TableMemory kMemory{&Allocate, &Release};

struct MappedImage {
    explicit MappedImage(const char* path) {
        HANDLE file =
            CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        size = GetFileSize(file, nullptr);
        HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        CloseHandle(file);
        if (!mapping) return;
        data = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        CloseHandle(mapping);
    }
    ~MappedImage() {
        if (data) UnmapViewOfFile(data);
    }
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// The images lie beside the release DLL's bench; the copy beside the
// checked DLL, one folder down, finds them there. Both are found from the
// bench program's own folder, whatever folder it was started from.
std::string ImagePath(const char* name) {
    char program[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    std::string folder(program, length);
    folder.erase(folder.find_last_of('\\') + 1);
    const std::string beside = folder + name;
    if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) return beside;
    return folder + "..\\" + name;
}

uint32_t DebugBytes(const dwarf::Sections& s) {
    return s.info.nSize + s.abbrev.nSize + s.line.nSize + s.str.nSize + s.lineStr.nSize +
           s.addr.nSize + s.ranges.nSize + s.rngLists.nSize + s.strOffsets.nSize;
}

struct ImageCosts {
    bool read = false;
    uint32_t debugBytes = 0, rows = 0, functions = 0, keptBytes = 0;
    double buildMs = 0, lookupNs = 0;
    uint32_t preferredBase = 0;
    std::vector<uint32_t> samples;  // DWARF addresses spread over the line table
    std::vector<uint32_t> ownCode;  // those in GoogleTest's code (DWARF 5), not the run-time's
};

// Builds the tables three times (the best counts), then times lookups of
// addresses spread over the line table.
ImageCosts MeasureImage(const char* path) {
    ImageCosts costs;
    MappedImage image(path);
    dwarf::Sections sections;
    dwarf::ImageFacts facts;
    if (!image.data ||
        !dwarf::FindDwarfSections(dwarf::Span{image.data, image.size}, &sections, &facts))
        return costs;
    costs.debugBytes = DebugBytes(sections);
    costs.preferredBase = facts.nPreferredBase;
    costs.buildMs = 1e30;
    for (int run = 0; run < 3; ++run) {
        dwarf::Index index(kMemory);
        const double start = Now();
        index.Build(sections);
        const double ms = (Now() - start) * 1e3;
        if (ms < costs.buildMs) costs.buildMs = ms;
    }
    dwarf::Index index(kMemory);
    costs.read = index.Build(sections);
    costs.rows = index.RowCount();
    costs.functions = index.FunctionCount();
    costs.keptBytes = index.BytesKept();
    for (uint32_t i = 0; i < kSamples && costs.rows > 0; ++i)
        costs.samples.push_back(
            index.RowAddress(static_cast<uint32_t>(uint64_t(i) * costs.rows / kSamples)) + 1);
    char filePath[1024], function[1024];
    for (uint32_t address : costs.samples)
        if (index.FindFunction(address, function, sizeof function) &&
            strncmp(function, "testing", 7) == 0)
            costs.ownCode.push_back(address);
    volatile uint32_t sink = 0;
    const Timing t = Measure(
        [&](uint32_t units) {
            for (uint32_t u = 0; u < units; ++u)
                for (uint32_t address : costs.samples) {
                    uint32_t file = 0, line = 0;
                    if (index.FindLine(address, &file, &line))
                        index.FilePath(file, filePath, sizeof filePath);
                    index.FindFunction(address, function, sizeof function);
                    sink = sink + line;
                }
        },
        static_cast<uint32_t>(costs.samples.size()));
    costs.lookupNs = t.nsPerPair;
    return costs;
}

void PrintImage(const char* label, const ImageCosts& c) {
    if (!c.read) {
        printf("  %-34s not readable\n", label);
        return;
    }
    printf("  %-34s %7.2f MB %8.1f ms %9u %8u %8.2f MB %8.0f ns\n", label, c.debugBytes / 1e6,
           c.buildMs, c.rows, c.functions, c.keptBytes / 1e6, c.lookupNs);
}

// The same addresses through the DLL: the first GetSymbol in the loaded
// module reads its DWARF, later ones search the tables.
void MeasureThroughDll(const char* dll, const ImageCosts& costs) {
    HMODULE module = LoadLibraryA(dll);
    if (!module || costs.ownCode.empty()) {
        printf("  %s: not loaded\n", dll);
        return;
    }
    const uintptr_t shift = reinterpret_cast<uintptr_t>(module) - costs.preferredBase;
    CSymEngine& engine = GetSymEngine();
    CSymString file, function;
    int line = 0;
    engine.GetSymbol(reinterpret_cast<unsigned long>(&RunSymbolsBench), nullptr, &file, &line,
                     &function);
    const double start = Now();
    engine.GetSymbol(static_cast<unsigned long>(costs.ownCode[0] + shift), nullptr, &file, &line,
                     &function);
    const double firstMs = (Now() - start) * 1e3;
    const Timing t = Measure(
        [&](uint32_t units) {
            for (uint32_t u = 0; u < units; ++u)
                for (uint32_t address : costs.ownCode)
                    engine.GetSymbol(static_cast<unsigned long>(address + shift), nullptr, &file,
                                     &line, &function);
        },
        static_cast<uint32_t>(costs.ownCode.size()));
    printf("  first GetSymbol in the DLL (dbghelp's look included) %9.1f ms\n", firstMs);
    printf("  GetSymbol after it (file, line, function)           %9.0f ns   e.g. %s(%d): %.60s\n",
           t.nsPerPair, file.szText, line, function.szText);
}

}  // namespace

void RunSymbolsBench() {
    printf("\nDWARF reader (DWARF 5 images, which Wine's dbghelp does not read)\n");
    printf("  %-34s %10s %11s %9s %8s %11s %11s\n", "image", "debug info", "first look", "rows",
           "functions", "kept", "lookup");
    const std::string largePath = ImagePath("korvane-bench-large-dwarf5.dll");
    const ImageCosts demo = MeasureImage(ImagePath("korvane-bench-demo-dwarf5.exe").c_str());
    const ImageCosts large = MeasureImage(largePath.c_str());
    PrintImage("the demo's sources", demo);
    PrintImage("a DLL of about 10 MB of DWARF", large);
    printf(
        "  (first look: the tables built from the mapped file; kept: the tables' memory on the "
        "process\n"
        "   heap; the view of the file is address space only; lookup: line, path and function)\n");
    MeasureThroughDll(largePath.c_str(), large);
    const double worst = demo.lookupNs > large.lookupNs ? demo.lookupNs : large.lookupNs;
    printf("  %-62s %7.0f ns  %s\n", "a lookup after the first at most 2 us (the reader)", worst,
           worst <= kLookupGoalNs && demo.read && large.read ? "met" : "MISSED");
    fflush(stdout);
}

}  // namespace korvane::bench
