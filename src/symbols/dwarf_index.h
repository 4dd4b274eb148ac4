// dwarf_index.h - the address-to-line table and the function ranges of one
// module, built from its DWARF sections (versions 2 to 5, 32-bit format,
// 4-byte addresses).
//
// Portable C++ with no system header: byte spans in, tables out, so that the
// same code builds natively for fuzzing. The sections are outside input.
// Every read is checked against its span, every walk moves forward or is
// bounded, and a unit that fails a check is dropped; a module whose every
// unit failed builds an empty index.
//
// Memory comes from the `TableMemory` the caller gives, never from operator
// new: the library looks symbols up from inside its own operators.
// Texts are not copied: the index points into the sections, which must stay
// mapped for its life.
#ifndef KORVANE_SYMBOLS_DWARF_INDEX_H
#define KORVANE_SYMBOLS_DWARF_INDEX_H

#include <stdint.h>

namespace korvane::dwarf {

class Cursor;
struct Value;
struct DieValues;

struct Span {
    const uint8_t* pData = nullptr;
    uint32_t nSize = 0;
};

// The sections a module's DWARF may use; absent ones stay empty.
struct Sections {
    Span info, abbrev, line, str, lineStr, addr, ranges, rngLists, strOffsets;
    // Where .debug_line_str lies at the image's preferred base (0 unknown):
    // clang for i686 MinGW relocates the line table's references to it as
    // addresses rather than offsets.
    uint32_t nLineStrAddress = 0;
};

struct TableMemory {
    void* (*pAllocate)(uint32_t bytes);  // null on refusal
    void (*pRelease)(void* block);
};

// A growing array of plain records in TableMemory.
template <typename T>
class Table {
public:
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() { Reset(); }

    void Use(const TableMemory& memory) { pMemory = &memory; }
    bool Add(const T& item) {
        if (nCount == nRoom && !Grow()) return false;
        pItems[nCount++] = item;
        return true;
    }
    void Clear() { nCount = 0; }
    void Truncate(uint32_t count) {
        if (count < nCount) nCount = count;
    }
    // Gives back the room the doubling left unused; kept as it is when the
    // exact copy cannot be made.
    void Compact() {
        if (nCount == nRoom) return;
        if (nCount == 0) return Reset();
        T* items = static_cast<T*>(pMemory->pAllocate(nCount * sizeof(T)));
        if (!items) return;
        for (uint32_t i = 0; i < nCount; ++i) items[i] = pItems[i];
        pMemory->pRelease(pItems);
        pItems = items;
        nRoom = nCount;
    }
    void Reset() {
        if (pItems) pMemory->pRelease(pItems);
        pItems = nullptr;
        nCount = nRoom = 0;
    }
    uint32_t Count() const { return nCount; }
    T& operator[](uint32_t i) { return pItems[i]; }
    const T& operator[](uint32_t i) const { return pItems[i]; }
    T* begin() { return pItems; }
    T* end() { return pItems + nCount; }
    uint32_t Bytes() const { return nRoom * sizeof(T); }

private:
    bool Grow() {
        const uint32_t room = nRoom ? nRoom * 2 : 64;
        if (room < nRoom || room > 0xFFFFFFFFu / sizeof(T)) return false;
        T* items = static_cast<T*>(pMemory->pAllocate(room * sizeof(T)));
        if (!items) return false;
        for (uint32_t i = 0; i < nCount; ++i) items[i] = pItems[i];
        if (pItems) pMemory->pRelease(pItems);
        pItems = items;
        nRoom = room;
        return true;
    }

    const TableMemory* pMemory = nullptr;
    T* pItems = nullptr;
    uint32_t nCount = 0, nRoom = 0;
};

// A text inside a section, not necessarily terminated.
struct Text {
    const char* pData = nullptr;
    uint32_t nLength = 0;
};

class Index {
public:
    explicit Index(const TableMemory& memory);
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Reads every unit of `sections`; false when no unit gave a line or a
    // function (also when memory ran out). The index is usable either way.
    bool Build(const Sections& sections);

    // The line-table row in force at `address` (a DWARF address, that is at
    // the image's preferred base), as dbghelp finds it: rows inside inlined
    // calls give way to the enclosing function's own rows, of several rows at
    // one address the first counts, and only a row inside the function that
    // holds the address counts (none outside functions). False when there is
    // none.
    bool FindLine(uint32_t address, uint32_t* file, uint32_t* line) const;
    // The joined source path of file `file`, as the unit's table names it
    // (the unit's folder, a directory and the name, each kept only where the
    // next one is relative; a folder's leading "./" dropped), cut to room - 1
    // characters; always terminated. Relative when no part is absolute.
    void FilePath(uint32_t file, char* target, uint32_t room) const;
    uint32_t FileCount() const { return files.Count(); }
    // The qualified name of the innermost function whose range holds
    // `address`, cut to room - 1 characters; false when none does.
    bool FindFunction(uint32_t address, char* target, uint32_t room) const;

    uint32_t RowCount() const { return rows.Count(); }
    uint32_t FunctionCount() const { return ranges.Count(); }
    uint32_t BytesKept() const;
    // The addresses of the rows and the functions' ranges, for the tests and
    // the fuzzer's lookups.
    uint32_t RowAddress(uint32_t row) const { return rows[row].nAddress; }
    void FunctionRange(uint32_t n, uint32_t* low, uint32_t* high) const {
        *low = ranges[n].nLow;
        *high = ranges[n].nHigh;
    }

private:
    struct Row {
        uint32_t nAddress;
        uint32_t nLine;
        uint32_t nFile;   // kNoFile marks the end of a sequence
        uint32_t nOrder;  // input order, so that equal addresses sort stably
    };
    struct File {
        Text parts[3];  // joined with '/' where present
    };
    struct Entry {  // a DIE that names or scopes a function
        uint32_t nOffset;
        int32_t nScope;  // nearest enclosing namespace or type entry, -1 at unit level
        uint32_t nTag;
        Text sName;
        uint32_t nSpecification, nOrigin;  // section offsets, 0 for none
    };
    struct Range {
        uint32_t nLow, nHigh;
        uint32_t nEntry;
    };
    struct Unit;
    struct Abbrev;
    struct AttributeForm;
    struct Marks;

    void ReadUnit(Cursor& info);
    bool ReadEntries(Cursor& entries, Unit& unit);
    bool ReadLineProgram(const Unit& unit);
    bool ReadFileEntry(const Unit& unit, Text name, uint64_t directory);
    bool AddRanges(const Unit& unit, const Value& ranges, uint32_t entry, Table<Range>& target);
    bool AddRange(uint32_t low, uint32_t high, uint32_t entry, Table<Range>& target);
    bool AddCodeRanges(const Unit& unit, const DieValues& values, uint32_t entry,
                       Table<Range>& target);
    const Range* EnclosingRange(uint32_t address) const;
    void DropInlinedRows();
    bool ReadAbbrevs(uint32_t offset);
    const Abbrev* FindAbbrev(uint64_t code) const;
    Text StringOf(const Value& value, const Unit& unit) const;
    uint32_t AddressOf(const Value& value, const Unit& unit) const;
    uint32_t AddressAt(const Unit& unit, uint64_t index) const;
    int32_t FindEntry(uint32_t offset) const;
    const Entry* FollowToName(const Entry& start) const;
    Marks Mark() const;
    void DropTo(const Marks& marks);
    void KeepFirstRowAtEachAddress();
    void Finish();

    Sections sections;
    Table<Row> rows;
    Table<File> files;
    Table<Entry> entries;
    Table<Range> ranges;
    Table<Range> inlines;                 // inlined calls' ranges, while building
    Table<Abbrev> abbrevs;                // of the unit being read
    Table<AttributeForm> attributeForms;  // of the unit being read
    Table<int32_t> scopeStack;            // while reading a unit's tree
    Table<Text> directories;              // of the line program being read
    uint32_t nRowOrder = 0;
    bool bFailed = false;  // memory ran out
};

}  // namespace korvane::dwarf

#endif  // KORVANE_SYMBOLS_DWARF_INDEX_H
