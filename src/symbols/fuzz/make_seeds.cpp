// make_seeds.cpp - writes the fuzzer's seed corpus: the DWARF sections of
// the PE images named on the command line and of the hand-written looping
// unit, each whole and corrupted (cut, bit-flipped, with huge lengths).
//   make_seeds OUT_DIR IMAGE...
#include <stdio.h>

#include <string>
#include <vector>

#include "symbols/fuzz/fuzz_input.h"
#include "symbols/fuzz/synthetic_dwarf.h"
#include "symbols/pe_sections.h"

using namespace korvane::dwarf;
using Bytes = std::vector<uint8_t>;

namespace {

// Each part is an owned copy in SectionSlot order, so it can be resized and patched without
// touching the image. The local Sections is there because SectionSlot takes a non-const reference.
std::vector<Bytes> SectionsOf(const Sections& sections) {
    std::vector<Bytes> parts;
    Sections copy = sections;
    for (uint32_t n = 0; n < fuzz::kSectionCount; ++n) {
        const Span* span = fuzz::SectionSlot(copy, n);
        parts.emplace_back(span->pData, span->pData + span->nSize);
    }
    return parts;
}

// Writes the layout SplitInput reads back: all the sizes first, then the bytes, with parts in slot
// order.
void Write(const std::string& path, const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) synthetic::U32(out, static_cast<uint32_t>(part.size()));
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return;
    fwrite(out.data(), 1, out.size(), file);
    fclose(file);
}

// Patch32 does not check bounds, so a section too short for the whole field stays as it is: offset
// 6 needs at least 10 bytes.
void Set32(Bytes& bytes, size_t at, uint32_t value) {
    if (bytes.size() >= at + 4) synthetic::Patch32(bytes, static_cast<uint32_t>(at), value);
}

void WriteVariants(const std::string& stem, const std::vector<Bytes>& parts) {
    Write(stem + "-whole", parts);
    std::vector<Bytes> cut = parts;
    for (Bytes& part : cut) part.resize(part.size() / 2);
    Write(stem + "-cut", cut);
    std::vector<Bytes> flipped = parts;
    // A fixed start value makes the same input give the same seeds on every run.
    uint32_t state = 12345;
    for (Bytes& part : flipped)
        for (size_t i = 0; i < part.size(); i += 37) {
            // Bits 16 to 18 of the state pick the bit to flip; the first step gives 4, so the
            // first byte is XORed with 0x10.
            state = state * 1103515245u + 12345u;
            part[i] ^= static_cast<uint8_t>(1u << ((state >> 16) & 7));
        }
    Write(stem + "-flipped", flipped);
    std::vector<Bytes> huge = parts;
    Set32(huge[0], 0, 0xFFFFFFEFu);  // unit length
    Set32(huge[2], 0, 0x7FFFFFFFu);  // line table length
    Write(stem + "-huge-units", huge);
    // Starts again from the intact parts, so the unit lengths are valid here.
    huge = parts;
    Set32(huge[2], 6, 0xFFFFFFF0u);  // header length (DWARF 2 to 4)
    // Overlaps the write at 6: a DWARF 2 to 4 reader then sees 0xFFF0FFF0, still huge.
    Set32(huge[2], 8, 0xFFFFFFF0u);  // header length (DWARF 5)
    Set32(huge[0], 6, 0x7FFFFFFFu);  // abbreviation offset (DWARF 2 to 4)
    Write(stem + "-huge-offsets", huge);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string out = argv[1];
    const synthetic::Unit unit = synthetic::LoopingUnit();
    // Slots not filled below stay empty and are written with size 0.
    std::vector<Bytes> looping(fuzz::kSectionCount);
    looping[0] = unit.info;
    looping[1] = unit.abbrev;
    looping[2] = unit.line;
    looping[6] = unit.ranges;
    WriteVariants(out + "/looping", looping);
    for (int i = 2; i < argc; ++i) {
        FILE* file = fopen(argv[i], "rb");
        if (!file) return 1;
        Bytes image;
        // An int keeps a 0xFF byte distinct from EOF.
        for (int c; (c = fgetc(file)) != EOF;) image.push_back(static_cast<uint8_t>(c));
        fclose(file);
        Sections sections;
        ImageFacts facts;
        if (!FindDwarfSections(Span{image.data(), static_cast<uint32_t>(image.size())}, &sections,
                               &facts))
            return 1;
        WriteVariants(out + "/image" + std::to_string(i - 1), SectionsOf(sections));
    }
    return 0;
}
