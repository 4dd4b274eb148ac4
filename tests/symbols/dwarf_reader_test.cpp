// The DWARF reader on its own, against Wine's dbghelp as the oracle.
//
// dwarf_oracle_program is built twice from the same code, as DWARF 4 and as
// DWARF 5 (both without statement frontiers and location views, so that
// one row stands at each address). dbghelp reads the DWARF 4 build, and at
// every address of the line table, and one byte past each, the reader must
// give dbghelp's file, line and function. The DWARF 5 build, which dbghelp
// cannot read, must give through the reader dbghelp's answers on the DWARF 4
// build. Each pair is built from absolute paths and from relative ones.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "module/platform.h"
#include "support/dos_path.h"
#include "symbols/dwarf_index.h"
#include "symbols/fuzz/synthetic_dwarf.h"
#include "symbols/pe_sections.h"

namespace {

using korvane::dwarf::Index;
using korvane::dwarf::Span;
using Bytes = std::vector<uint8_t>;

void* Allocate(uint32_t bytes) { return malloc(bytes); }
void Release(void* block) { free(block); }
const korvane::dwarf::TableMemory kMemory{&Allocate, &Release};

Bytes ReadWholeFile(const std::string& path) {
    Bytes bytes;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        for (int c; (c = fgetc(file)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        fclose(file);
    }
    return bytes;
}

struct Answer {
    std::string file = "?";
    int line = 0;
    std::string function = "?";
};

bool operator==(const Answer& a, const Answer& b) {
    return a.file == b.file && a.line == b.line && a.function == b.function;
}

std::string Describe(const Answer& a) {
    return a.file + "(" + std::to_string(a.line) + "): " + a.function;
}

// One image file read through the reader, as the DLL reads a module.
struct ReaderImage {
    explicit ReaderImage(const std::string& path) : bytes(ReadWholeFile(path)), index(kMemory) {
        korvane::dwarf::Sections sections;
        readable =
            korvane::dwarf::FindDwarfSections(
                Span{bytes.data(), static_cast<uint32_t>(bytes.size())}, &sections, &facts) &&
            index.Build(sections);
    }
    Answer At(uint32_t address) const {
        Answer answer;
        uint32_t file = 0, line = 0;
        char joined[1024], dos[1024], function[1024];
        if (index.FindLine(address, &file, &line)) {
            index.FilePath(file, joined, sizeof joined);
            korvane::os::DosSourcePath(joined, dos, sizeof dos);
            answer.file = dos;
            answer.line = static_cast<int>(line);
        }
        if (index.FindFunction(address, function, sizeof function)) answer.function = function;
        return answer;
    }

    Bytes bytes;
    Index index;
    korvane::dwarf::ImageFacts facts;
    bool readable = false;
};

// dbghelp on a session of its own, with the image loaded as a module at
// its preferred base (it is read, not run).
class DbgHelpImage {
public:
    DbgHelpImage(const std::string& path, uint32_t base) {
        DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process_, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        SymSetOptions(SymGetOptions() | SYMOPT_LOAD_LINES);
        loaded_ =
            SymInitialize(process_, nullptr, FALSE) &&
            SymLoadModuleEx(process_, nullptr, path.c_str(), nullptr, base, 0, nullptr, 0) == base;
    }
    ~DbgHelpImage() {
        SymCleanup(process_);
        CloseHandle(process_);
    }
    bool Loaded() const { return loaded_; }
    // False when dbghelp has no line for the address.
    bool At(uint32_t address, Answer* answer) const {
        IMAGEHLP_LINE64 line = {};
        line.SizeOfStruct = sizeof line;
        DWORD displacement = 0;
        if (!SymGetLineFromAddr64(process_, address, &displacement, &line)) return false;
        answer->file = line.FileName;
        answer->line = static_cast<int>(line.LineNumber);
        union {
            SYMBOL_INFO info;
            char bytes[sizeof(SYMBOL_INFO) + 1000];
        } symbol = {};
        symbol.info.SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol.info.MaxNameLen = 1000;
        answer->function =
            SymFromAddr(process_, address, nullptr, &symbol.info) ? symbol.info.Name : "?";
        return true;
    }

private:
    HANDLE process_ = nullptr;
    bool loaded_ = false;
};

// Every address of every function: row starts, and points inside
// instructions as return addresses minus one are.
struct Sample {
    uint32_t address;
    uint32_t functionStart;
};

std::vector<Sample> SampleFunctions(const Index& index) {
    std::vector<Sample> samples;
    for (uint32_t n = 0; n < index.FunctionCount(); ++n) {
        uint32_t low = 0, high = 0;
        index.FunctionRange(n, &low, &high);
        for (uint32_t address = low; address < high && high - low < 0x10000; ++address)
            samples.push_back(Sample{address, low});
    }
    return samples;
}

std::vector<uint32_t> SampleAddresses(const Index& index) {
    std::vector<uint32_t> addresses;
    for (const Sample& sample : SampleFunctions(index)) addresses.push_back(sample.address);
    return addresses;
}

bool SameLine(const Answer& a, const Answer& b) { return a.file == b.file && a.line == b.line; }

// The one place where dbghelp is known to differ: it files a sequence's end
// as a row, so where one sequence ends and the next starts at a function's
// first address, it keeps the ending one's last line (the first row at that
// address) for the new function's first row.
bool KnownFirstRowDifference(const ReaderImage& reader, const Sample& sample,
                             const Answer& dbghelp) {
    const Answer before = reader.At(sample.functionStart - 1);
    return SameLine(dbghelp, before) &&
           SameLine(reader.At(sample.address), reader.At(sample.functionStart)) &&
           dbghelp.function == reader.At(sample.address).function;
}

// The oracle program's files lie beside this one.
std::string Beside(const char* name) {
    const std::string here = korvane::test::DosPath(__FILE__);
    return here.substr(0, here.rfind('\\') + 1) + name;
}

std::string CurrentFolder() {
    char folder[MAX_PATH];
    return std::string(folder, GetCurrentDirectoryA(MAX_PATH, folder));
}

// The oracle program, built twice (DWARF 4 and 5) in each of three ways:
// from absolute paths; from a relative one, "symbols/dwarf_oracle_program.cpp",
// in a unit folder mapped to an absolute one; and from that relative path
// with the unit's folder ".", where neither path is absolute.
struct Build {
    const char* szDwarf4;
    const char* szDwarf5;
    bool bRelativeNames;  // the files' names stay relative
};
const Build kBuilds[] = {
    {"dwarf_oracle_dwarf4.exe", "dwarf_oracle_dwarf5.exe", false},
    {"dwarf_oracle_relative_dwarf4.exe", "dwarf_oracle_relative_dwarf5.exe", false},
    {"dwarf_oracle_dot_dwarf4.exe", "dwarf_oracle_dot_dwarf5.exe", true},
};

// dbghelp's answer as the reader must give it: where the debug information
// leaves a name relative, dbghelp joins it to the current folder, and the
// reader keeps it as the debug information gives it.
Answer AsTheReaderGivesIt(Answer dbghelp, const Build& build) {
    const std::string folder = CurrentFolder() + "\\";
    if (build.bRelativeNames && dbghelp.file.compare(0, folder.size(), folder) == 0)
        dbghelp.file.erase(0, folder.size());
    return dbghelp;
}

std::string ProgramFile(const Build& build) {
    return build.bRelativeNames ? "symbols\\dwarf_oracle_program.cpp"
                                : Beside("dwarf_oracle_program.cpp");
}
std::string ShapesFile(const Build& build) {
    return build.bRelativeNames ? "symbols\\dwarf_oracle_shapes.h"
                                : Beside("dwarf_oracle_shapes.h");
}

}  // namespace

TEST(DwarfReader, AgreesWithDbgHelpOnEveryLineTableAddressOfADwarf4Build) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.szDwarf4);
        const ReaderImage reader(build.szDwarf4);
        ASSERT_TRUE(reader.readable);
        const DbgHelpImage dbghelp(build.szDwarf4, reader.facts.nPreferredBase);
        ASSERT_TRUE(dbghelp.Loaded());
        int compared = 0, inProgram = 0, inShapes = 0;
        std::vector<std::string> differences, known;
        for (const Sample& sample : SampleFunctions(reader.index)) {
            Answer expected;
            if (!dbghelp.At(sample.address, &expected)) continue;  // the run-time's DWARF 5 units
            expected = AsTheReaderGivesIt(expected, build);
            ++compared;
            inProgram += expected.file == ProgramFile(build);
            inShapes += expected.file == ShapesFile(build);
            const Answer actual = reader.At(sample.address);
            if (actual == expected) continue;
            const std::string text = std::to_string(sample.address) + ": dbghelp " +
                                     Describe(expected) + ", reader " + Describe(actual);
            if (KnownFirstRowDifference(reader, sample, expected))
                known.push_back(text);
            else if (differences.size() < 20)
                differences.push_back(text);
        }
        EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
        for (const std::string& text : known)
            printf("known first-row difference at %s\n", text.c_str());
        EXPECT_LT(known.size(), 10u);
        EXPECT_GT(inProgram, 100);
        EXPECT_GT(inShapes, 10);
        EXPECT_GT(compared, 5000);
    }
}

// The DWARF 5 build, which dbghelp cannot read, resolves through the reader
// as dbghelp resolves the DWARF 4 build: the same code at the same
// addresses, so dbghelp's answers on the one are the expected ones on the
// other.
TEST(DwarfReader, ADwarf5BuildResolvesAsItsDwarf4Build) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.szDwarf5);
        const ReaderImage dwarf4(build.szDwarf4), dwarf5(build.szDwarf5);
        ASSERT_TRUE(dwarf4.readable);
        ASSERT_TRUE(dwarf5.readable);
        ASSERT_EQ(dwarf4.facts.nPreferredBase, dwarf5.facts.nPreferredBase);
        const DbgHelpImage oracle(build.szDwarf4, dwarf4.facts.nPreferredBase);
        ASSERT_TRUE(oracle.Loaded());
        // dbghelp reads none of the DWARF 5 build's code.
        const DbgHelpImage unread(build.szDwarf5, dwarf5.facts.nPreferredBase);
        ASSERT_TRUE(unread.Loaded());
        int inProgram = 0, inShapes = 0, dbghelpLines = 0;
        std::vector<std::string> differences, known;
        for (const Sample& sample : SampleFunctions(dwarf4.index)) {
            Answer expected;
            if (!oracle.At(sample.address, &expected)) continue;
            expected = AsTheReaderGivesIt(expected, build);
            if (expected.file != ProgramFile(build) && expected.file != ShapesFile(build)) continue;
            ++inProgram;
            inShapes += expected.file == ShapesFile(build);
            Answer ignored;
            dbghelpLines += unread.At(sample.address, &ignored);
            const Answer actual = dwarf5.At(sample.address);
            if (actual == expected) continue;
            const std::string text = std::to_string(sample.address) + ": dbghelp on DWARF 4 " +
                                     Describe(expected) + ", reader on DWARF 5 " + Describe(actual);
            if (KnownFirstRowDifference(dwarf5, sample, expected))
                known.push_back(text);
            else if (differences.size() < 20)
                differences.push_back(text);
        }
        EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
        EXPECT_LT(known.size(), 10u);
        EXPECT_GT(inProgram, 100);
        EXPECT_GT(inShapes, 10);
        EXPECT_EQ(dbghelpLines, 0);
    }
}

// The hand-written unit's links loop (a specification naming itself, an
// origin and a specification naming each other): what they lead to stays
// unnamed, and the rest resolves.
TEST(DwarfReader, LoopingLinksEndAndTheRestResolves) {
    const auto unit = korvane::dwarf::synthetic::LoopingUnit();
    korvane::dwarf::Sections sections;
    sections.info = Span{unit.info.data(), static_cast<uint32_t>(unit.info.size())};
    sections.abbrev = Span{unit.abbrev.data(), static_cast<uint32_t>(unit.abbrev.size())};
    sections.line = Span{unit.line.data(), static_cast<uint32_t>(unit.line.size())};
    sections.ranges = Span{unit.ranges.data(), static_cast<uint32_t>(unit.ranges.size())};
    Index index(kMemory);
    ASSERT_TRUE(index.Build(sections));
    struct Case {
        uint32_t address;
        const char* file;
        uint32_t line;
        const char* function;
    };
    const Case cases[] = {
        {0x401000, "/src/t.cpp", 1, "n::Declared"},
        {0x40100c, "/src/t.cpp", 3, "n::Declared"},
        {0x401014, nullptr, 0,
         nullptr},  // no row of its own: the one before lies in another function
        {0x401024, nullptr, 0, nullptr},
        {0x401030, "/src/inc/h.h", 7, "Ranged"},
        {0x401045, nullptr, 0, nullptr},  // in no function
        {0x401055, nullptr, 0, "Ranged"},
        {0x401060, nullptr, 0, nullptr},
        {0x400fff, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        uint32_t file = 0, line = 0;
        char path[64], function[64];
        ASSERT_EQ(index.FindLine(c.address, &file, &line), c.file != nullptr);
        if (c.file) {
            index.FilePath(file, path, sizeof path);
            EXPECT_STREQ(path, c.file);
            EXPECT_EQ(line, c.line);
        }
        ASSERT_EQ(index.FindFunction(c.address, function, sizeof function), c.function != nullptr);
        if (c.function) EXPECT_STREQ(function, c.function);
    }
}

namespace {

namespace synthetic = korvane::dwarf::synthetic;

struct PathUnit {
    Bytes info, abbrev, line;
};

// One unit (DWARF 4 or 5) whose line table holds one file, `name` in
// directory `directory`; `directories` are the table's (from 1 in DWARF 4,
// from 0 in DWARF 5); no DW_AT_comp_dir when `compDir` is null.
PathUnit UnitWithOneFile(uint32_t version, const char* compDir,
                         std::vector<const char*> directories, const char* name,
                         uint32_t directory) {
    PathUnit u;
    using namespace synthetic;
    Bytes& a = u.abbrev;  // 1: compile unit, no children, [comp_dir string], stmt_list sec_offset
    Uleb(a, 1);
    Uleb(a, 0x11);
    U8(a, 0);
    if (compDir) {
        Uleb(a, 0x1b);
        Uleb(a, 0x08);
    }
    Uleb(a, 0x10);
    Uleb(a, 0x17);
    Uleb(a, 0);
    Uleb(a, 0);
    Uleb(a, 0);
    Bytes& i = u.info;
    U32(i, 0);
    U16(i, version);
    if (version == 5) {
        U8(i, 1);
        U8(i, 4);
        U32(i, 0);
    } else {
        U32(i, 0);
        U8(i, 4);
    }
    Uleb(i, 1);
    if (compDir) Str(i, compDir);
    U32(i, 0);
    Patch32(i, 0, static_cast<uint32_t>(i.size() - 4));
    Bytes& l = u.line;
    U32(l, 0);
    U16(l, version);
    if (version == 5) {
        U8(l, 4);
        U8(l, 0);
    }
    const uint32_t headerLength = static_cast<uint32_t>(l.size());
    U32(l, 0);
    U8(l, 1);
    U8(l, 1);
    U8(l, 1);
    U8(l, static_cast<uint8_t>(-5));
    U8(l, 14);
    U8(l, 13);
    for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) U8(l, n);
    if (version == 5) {
        U8(l, 1);
        Uleb(l, 1);
        Uleb(l, 0x08);  // directories: path, string
        Uleb(l, directories.size());
        for (const char* folder : directories) Str(l, folder);
        U8(l, 2);
        Uleb(l, 1);
        Uleb(l, 0x08);
        Uleb(l, 2);
        Uleb(l, 0x0f);  // files: path, directory udata
        Uleb(l, 1);
        Str(l, name);
        Uleb(l, directory);
    } else {
        for (const char* folder : directories) Str(l, folder);
        U8(l, 0);
        Str(l, name);
        Uleb(l, directory);
        Uleb(l, 0);
        Uleb(l, 0);
        U8(l, 0);
    }
    Patch32(l, headerLength, static_cast<uint32_t>(l.size() - headerLength - 4));
    Patch32(l, 0, static_cast<uint32_t>(l.size() - 4));
    return u;
}

}  // namespace

// A file's path joins its directory to the unit's folder where the directory
// is relative, and stays relative where no part is absolute: never the
// current folder's, and no "./" steps.
TEST(DwarfReader, RelativeNamesJoinTheUnitsFolderAndStayRelativeWithoutOne) {
    struct Case {
        uint32_t version;
        const char* compDir;
        std::vector<const char*> directories;
        const char* name;
        uint32_t directory;
        const char* path;
    };
    const Case cases[] = {
        {4, "/w", {"src"}, "a.cpp", 1, "/w/src/a.cpp"},
        {4, "/w", {}, "a.cpp", 0, "/w/a.cpp"},
        {4, "/w", {"/usr/include"}, "h.h", 1, "/usr/include/h.h"},
        {4, "/w", {"src"}, "/abs/a.cpp", 1, "/abs/a.cpp"},
        {4, ".", {"dlls/ntdll"}, "thread.c", 1, "dlls/ntdll/thread.c"},  // as Wine builds its DLLs
        {4, "./", {"./src"}, "a.cpp", 1, "src/a.cpp"},
        {4, "build", {"src"}, "a.cpp", 1, "build/src/a.cpp"},
        {4, "build", {}, "a.cpp", 0, "build/a.cpp"},
        {4, nullptr, {}, "a.cpp", 0, "a.cpp"},
        {4, "/w", {"src"}, "a.cpp", 5, "a.cpp"},  // a directory the table does not hold
        {5, "/w", {"/w", "src"}, "a.cpp", 1, "/w/src/a.cpp"},
        {5, "/w", {"/w", "src"}, "a.cpp", 0, "/w/a.cpp"},
        {5, nullptr, {"/d0", "src"}, "a.cpp", 1, "/d0/src/a.cpp"},  // directory 0 is the unit's
                                                                    // folder
        {5, nullptr, {"/d0", "src"}, "a.cpp", 0, "/d0/a.cpp"},
        {5, ".", {".", "src"}, "a.cpp", 1, "src/a.cpp"},
        {5, "C:/w", {"C:/w", "src"}, "a.cpp", 1, "C:/w/src/a.cpp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + (c.compDir ? c.compDir : "(none)") + " " +
                     c.name);
        const PathUnit unit =
            UnitWithOneFile(c.version, c.compDir, c.directories, c.name, c.directory);
        korvane::dwarf::Sections sections;
        sections.info = Span{unit.info.data(), static_cast<uint32_t>(unit.info.size())};
        sections.abbrev = Span{unit.abbrev.data(), static_cast<uint32_t>(unit.abbrev.size())};
        sections.line = Span{unit.line.data(), static_cast<uint32_t>(unit.line.size())};
        Index index(kMemory);
        index.Build(sections);
        ASSERT_EQ(index.FileCount(), 1u);
        char path[64];
        index.FilePath(0, path, sizeof path);
        EXPECT_STREQ(path, c.path);
    }
}

// Cuts of the real DWARF 5 image's sections build without a fault (the
// fuzzer runs such inputs natively under the sanitizers); a cut to a few
// bytes resolves nothing, and no cut adds rows.
TEST(DwarfReader, CutSectionsBuildAndResolveNoMoreThanTheWhole) {
    const ReaderImage whole("dwarf_oracle_dwarf5.exe");
    ASSERT_TRUE(whole.readable);
    korvane::dwarf::Sections sections;
    korvane::dwarf::ImageFacts facts;
    ASSERT_TRUE(korvane::dwarf::FindDwarfSections(
        Span{whole.bytes.data(), static_cast<uint32_t>(whole.bytes.size())}, &sections, &facts));
    const std::vector<uint32_t> probes = SampleAddresses(whole.index);
    using Sections = korvane::dwarf::Sections;
    for (Span Sections::*cut : {&Sections::info, &Sections::abbrev, &Sections::line}) {
        for (uint32_t keep : {0u, 7u, (sections.*cut).nSize / 3, (sections.*cut).nSize - 1}) {
            SCOPED_TRACE(keep);
            Sections damaged = sections;
            (damaged.*cut).nSize = keep;
            Index index(kMemory);
            index.Build(damaged);
            EXPECT_LE(index.RowCount(), whole.index.RowCount());
            int resolved = 0;
            for (uint32_t address : probes) {
                uint32_t file = 0, line = 0;
                resolved += index.FindLine(address, &file, &line);
            }
            if (keep <= 7) EXPECT_EQ(resolved, 0);
        }
    }
}
