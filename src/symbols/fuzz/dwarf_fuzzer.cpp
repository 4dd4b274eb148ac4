// dwarf_fuzzer.cpp - libFuzzer target for the DWARF reader: builds an index
// from the input's sections, then looks up every row's address and the
// addresses around them, with full-size and tiny text buffers.
#include <stdlib.h>

#include "symbols/dwarf_index.h"
#include "symbols/fuzz/fuzz_input.h"

namespace {
void* Allocate(uint32_t bytes) { return malloc(bytes); }
void Release(void* block) { free(block); }
const korvane::dwarf::TableMemory kMemory{&Allocate, &Release};

void LookUp(const korvane::dwarf::Index& index, uint32_t address) {
    char path[1024], tiny[4], function[1024];
    uint32_t file = 0, line = 0;
    if (index.FindLine(address, &file, &line)) {
        index.FilePath(file, path, sizeof path);
        index.FilePath(file, tiny, sizeof tiny);
    }
    index.FindFunction(address, function, sizeof function);
    index.FindFunction(address, tiny, sizeof tiny);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const korvane::dwarf::Sections sections = korvane::dwarf::fuzz::SplitInput(data, size);
    korvane::dwarf::Index index(kMemory);
    index.Build(sections);
    const uint32_t rows = index.RowCount() < 4096 ? index.RowCount() : 4096;
    for (uint32_t row = 0; row < rows; ++row) {
        const uint32_t address = index.RowAddress(row);
        LookUp(index, address - 1);
        LookUp(index, address);
        LookUp(index, address + 1);
    }
    LookUp(index, 0);
    LookUp(index, 0xFFFFFFFFu);
    char path[64];
    for (uint32_t file = 0; file < index.FileCount() && file < 4096; ++file)
        index.FilePath(file, path, sizeof path);
    return 0;
}
