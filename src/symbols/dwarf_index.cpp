// dwarf_index.cpp - see dwarf_index.h.
#include "symbols/dwarf_index.h"

#include <algorithm>

namespace korvane::dwarf {

namespace {

// Turns the raw DWARF sections of a 32-bit image into sorted tables that answer which function,
// file and line an address belongs to. Build reads .debug_info unit by unit: a unit's
// abbreviations first, then its entries, then the line program its first entry names, all through
// a cursor that goes spent instead of reading past its span. Units append to shared tables and
// refer to each other's items by index, so a rejected unit is cut off again as a whole. Finish
// then sorts and thins the tables, and the Find calls, binary searches all, depend on that order.
// Texts are pointers into the sections, which must outlive the index.
constexpr uint32_t kNoFile = 0xFFFFFFFFu;
// How far a name is looked for through specification and abstract-origin
// links, and how many enclosing scopes a name takes: both end what hostile
// references could make a loop.
constexpr uint32_t kMaxLinks = 16;
constexpr uint32_t kMaxScopes = 64;
// Nesting deeper than this is no compiler's: the unit is dropped.
constexpr uint32_t kMaxDepth = 4096;
// Functions whose ranges may enclose an address, looked at below it.
constexpr uint32_t kEnclosingLook = 32;

// Only these tags make the index act. An entry with another tag still has its values read, to
// reach the next entry, and its children are walked as if they stood directly in the enclosing
// scope.
enum Tag : uint32_t {
    kTagClass = 0x02,
    kTagStructure = 0x13,
    kTagUnion = 0x17,
    kTagInlinedSubroutine = 0x1d,
    kTagSubprogram = 0x2e,
    kTagInterface = 0x38,
    kTagNamespace = 0x39,
};

// An attribute missing here is not an error: its value is decoded into a scratch place and
// forgotten.
enum Attribute : uint32_t {
    kAtName = 0x03,
    kAtStmtList = 0x10,
    kAtLowPc = 0x11,
    kAtHighPc = 0x12,
    kAtCompDir = 0x1b,
    kAtAbstractOrigin = 0x31,
    kAtDeclaration = 0x3c,
    kAtSpecification = 0x47,
    kAtRanges = 0x55,
    kAtStrOffsetsBase = 0x72,
    kAtAddrBase = 0x73,
    kAtRnglistsBase = 0x74,
    kAtGnuAddrBase = 0x2133,
};

// This list has to cover every form a unit may use, not just those of interest. An entry does not
// store its own length, so one value of unknown size hides where the next begins, and ReadValue
// then gives up the whole unit.
enum Form : uint32_t {
    kFormAddr = 0x01,
    kFormBlock2 = 0x03,
    kFormBlock4 = 0x04,
    kFormData2 = 0x05,
    kFormData4 = 0x06,
    kFormData8 = 0x07,
    kFormString = 0x08,
    kFormBlock = 0x09,
    kFormBlock1 = 0x0a,
    kFormData1 = 0x0b,
    kFormFlag = 0x0c,
    kFormSdata = 0x0d,
    kFormStrp = 0x0e,
    kFormUdata = 0x0f,
    kFormRefAddr = 0x10,
    kFormRef1 = 0x11,
    kFormRef2 = 0x12,
    kFormRef4 = 0x13,
    kFormRef8 = 0x14,
    kFormRefUdata = 0x15,
    kFormIndirect = 0x16,
    kFormSecOffset = 0x17,
    kFormExprloc = 0x18,
    kFormFlagPresent = 0x19,
    kFormStrx = 0x1a,
    kFormAddrx = 0x1b,
    kFormRefSup4 = 0x1c,
    kFormStrpSup = 0x1d,
    kFormData16 = 0x1e,
    kFormLineStrp = 0x1f,
    kFormRefSig8 = 0x20,
    kFormImplicitConst = 0x21,
    kFormLoclistx = 0x22,
    kFormRnglistx = 0x23,
    kFormRefSup8 = 0x24,
    kFormStrx1 = 0x25,
    kFormStrx2 = 0x26,
    kFormStrx3 = 0x27,
    kFormStrx4 = 0x28,
    kFormAddrx1 = 0x29,
    kFormAddrx2 = 0x2a,
    kFormAddrx3 = 0x2b,
    kFormAddrx4 = 0x2c,
    kFormGnuAddrIndex = 0x1f01,
    kFormGnuStrIndex = 0x1f02,
    kFormGnuRefAlt = 0x1f20,
    kFormGnuStrpAlt = 0x1f21,
};

enum LineContent : uint64_t { kLinePath = 1, kLineDirectoryIndex = 2 };

// Functions are left out on purpose: a class local to a function is named by the namespaces and
// types around that function, without the function's own name.
bool IsScopeTag(uint32_t tag) {
    return tag == kTagNamespace || tag == kTagClass || tag == kTagStructure || tag == kTagUnion ||
           tag == kTagInterface;
}

// Accepts "/usr/a.c", "\\server\a.c" and "C:/a.c". The test for a drive looks at the colon alone,
// so "C:a.c" counts as absolute too and gets no folder put before it.
bool IsAbsolute(const Text& path) {
    if (path.nLength == 0) return false;
    if (path.pData[0] == '/' || path.pData[0] == '\\') return true;
    return path.nLength >= 2 && path.pData[1] == ':';
}

// The folder without its leading "./" steps; "." alone becomes empty: it
// names the folder a relative path already starts from.
Text WithoutCurrentFolder(Text path) {
    // Each turn removes one step, so "././src" becomes "src". "../src" is left as it is, because
    // its second character is a dot and not a separator.
    while (path.nLength >= 2 && path.pData[0] == '.' &&
           (path.pData[1] == '/' || path.pData[1] == '\\')) {
        path.pData += 2;
        path.nLength -= 2;
    }
    if (path.nLength == 1 && path.pData[0] == '.') path.nLength = 0;
    return path;
}

bool EndsWithSeparator(const Text& path) {
    return path.nLength > 0 &&
           (path.pData[path.nLength - 1] == '/' || path.pData[path.nLength - 1] == '\\');
}

// Appends to `target` at `*used`, keeping room for the terminator.
void Append(char* target, uint32_t room, uint32_t* used, const char* text, uint32_t length) {
    while (length-- > 0 && *used + 1 < room) target[(*used)++] = *text++;
}

// The zero-terminated text at `offset` of `section`; empty when it is none.
Text TextAt(const Span& section, uint64_t offset) {
    // A text that was not found has a null pData; an empty string that was found has a pointer and
    // length 0. Callers such as FollowToName and FilePath test the pointer, so the two must stay
    // distinct.
    Text text;
    if (offset >= section.nSize) return text;
    const char* start = reinterpret_cast<const char*>(section.pData + offset);
    const uint32_t left = section.nSize - static_cast<uint32_t>(offset);
    uint32_t length = 0;
    while (length < left && start[length] != '\0') ++length;
    // The section ended before a zero byte did. With the four bytes 'a', 'b', 0, 'c', offset 0
    // gives "ab", offset 2 an empty text, and offset 3 none, as nothing ends the 'c'.
    if (length == left) return text;
    text.pData = start;
    text.nLength = length;
    return text;
}

}  // namespace

// A bounded cursor: a read past the end gives zeros and spends it.
class Cursor {
public:
    // An offset equal to the size is accepted and simply leaves nothing to read; one beyond it
    // spends the cursor at once. The comparison is made in 64 bits, before the offset is narrowed.
    Cursor(const Span& source, uint64_t offset) : span(source) {
        if (offset > source.nSize)
            Fail();
        else
            nPosition = static_cast<uint32_t>(offset);
    }
    bool Ok() const { return bOk; }
    uint32_t Position() const { return nPosition; }
    // nPosition never exceeds the span's size, so the subtraction cannot wrap. A spent cursor
    // reports 0, which also ends the loops that run while something is left.
    uint32_t Left() const { return bOk ? span.nSize - nPosition : 0; }
    void Fail() {
        bOk = false;
        nPosition = span.nSize;
    }
    void Skip(uint64_t bytes) {
        if (bytes > Left()) return Fail();
        nPosition += static_cast<uint32_t>(bytes);
    }
    // Little-endian and byte by byte, so the data needs no alignment: the bytes 34 12 give 0x1234.
    // It is all or nothing: with too few bytes left none is used, and the cursor is spent.
    uint64_t Fixed(uint32_t bytes) {
        if (bytes > Left()) {
            Fail();
            return 0;
        }
        uint64_t value = 0;
        for (uint32_t i = 0; i < bytes; ++i)
            value |= uint64_t(span.pData[nPosition + i]) << (8 * i);
        nPosition += bytes;
        return value;
    }
    uint32_t U8() { return static_cast<uint32_t>(Fixed(1)); }
    uint32_t U16() { return static_cast<uint32_t>(Fixed(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Fixed(4)); }
    // Seven bits a byte, lowest first, the top bit saying that more follow: 80 01 gives 128. Bits
    // beyond the 64th are dropped but their bytes are still consumed, so the cursor stays in step
    // with the data.
    uint64_t Uleb() {
        uint64_t value = 0;
        for (uint32_t shift = 0;; shift += 7) {
            const uint32_t byte = U8();
            if (!bOk) return 0;
            if (shift < 64) value |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
    }
    // As Uleb, but bit 0x40 of the last byte is the sign and is spread upward. The single byte 7F
    // gives 0x7F with shift 7, and setting all bits from 7 up makes it -1.
    int64_t Sleb() {
        uint64_t value = 0;
        uint32_t shift = 0, byte = 0;
        do {
            byte = U8();
            if (!bOk) return 0;
            if (shift < 64) value |= uint64_t(byte & 0x7f) << shift;
            shift += 7;
        } while (byte & 0x80);
        if (shift < 64 && (byte & 0x40)) value |= ~uint64_t(0) << shift;
        return static_cast<int64_t>(value);
    }
    // A zero-terminated text; an unterminated one spends the cursor.
    Text CString() {
        Text text = TextAt(span, nPosition);
        if (!bOk || !text.pData) {
            Fail();
            return Text();
        }
        // The added 1 steps over the terminator, which TextAt has found inside the span, so the
        // position can reach the span's end but not pass it.
        nPosition += text.nLength + 1;
        return text;
    }
    // A cursor over the next `bytes`, which this one steps over; a spent one
    // when they are not all there.
    Cursor Sub(uint64_t bytes) {
        Span part;
        const bool whole = bytes <= Left();
        if (whole) {
            part.pData = span.pData + nPosition;
            part.nSize = static_cast<uint32_t>(bytes);
        }
        Skip(bytes);
        Cursor sub(part, 0);
        if (!whole) sub.Fail();
        return sub;
    }

private:
    Span span;
    uint32_t nPosition = 0;
    bool bOk = true;
};

// One attribute's value as read: a number (references already made
// .debug_info offsets), or an inline text.
struct Value {
    // Tells an absent attribute from one whose value is 0.
    bool bPresent = false;
    // Kept because the number means nothing without it: the same field may be an address, an
    // offset into a section or an index into a table. After DW_FORM_indirect it holds the form
    // that was finally used.
    uint32_t nForm = 0;
    uint64_t nNumber = 0;
    Text sText;
};

// The attributes of one DIE that the index uses.
struct DieValues {
    Value name, lowPc, highPc, ranges, specification, origin, stmtList, compDir;
    // Taken from a unit's first entry only; ReadEntries ignores them on later ones.
    Value strOffsetsBase, addrBase, rnglistsBase;
    bool bDeclaration = false;
};

namespace {

// Gives the place where an attribute's value is to be stored, or null for one the index has no use
// for. The standard and the GNU address base share a slot, so the code behind need not tell them
// apart.
Value* Slot(DieValues& values, uint32_t attribute) {
    switch (attribute) {
    case kAtName:
        return &values.name;
    case kAtLowPc:
        return &values.lowPc;
    case kAtHighPc:
        return &values.highPc;
    case kAtRanges:
        return &values.ranges;
    case kAtSpecification:
        return &values.specification;
    case kAtAbstractOrigin:
        return &values.origin;
    case kAtStmtList:
        return &values.stmtList;
    case kAtCompDir:
        return &values.compDir;
    case kAtStrOffsetsBase:
        return &values.strOffsetsBase;
    case kAtAddrBase:
    case kAtGnuAddrBase:
        return &values.addrBase;
    case kAtRnglistsBase:
        return &values.rnglistsBase;
    default:
        return nullptr;
    }
}

// For these forms the number is an index into .debug_addr, still to be looked up by AddressAt.
bool IsIndexedAddress(uint32_t form) {
    return form == kFormAddrx || form == kFormGnuAddrIndex ||
           (form >= kFormAddrx1 && form <= kFormAddrx4);
}

bool IsIndexedString(uint32_t form) {
    return form == kFormStrx || form == kFormGnuStrIndex ||
           (form >= kFormStrx1 && form <= kFormStrx4);
}

// What the size or meaning of a value depends on. nStart is the offset of the unit's length field
// in .debug_info, the point from which unit-relative references count.
struct UnitShape {
    uint32_t nVersion, nAddressSize, nStart;
};

// Reads one value of `form`; false when the form is unknown or the bytes run
// out. `depth` bounds DW_FORM_indirect chains.
bool ReadValue(Cursor& cursor, uint32_t form, int64_t implicitConst, const UnitShape& unit,
               Value& value, uint32_t depth = 0) {
    value.bPresent = true;
    value.nForm = form;
    switch (form) {
    case kFormAddr:
        value.nNumber = cursor.Fixed(unit.nAddressSize);
        break;
    case kFormData1:
    case kFormRef1:
    case kFormFlag:
    case kFormStrx1:
    case kFormAddrx1:
        value.nNumber = cursor.Fixed(1);
        break;
    case kFormData2:
    case kFormRef2:
    case kFormStrx2:
    case kFormAddrx2:
        value.nNumber = cursor.Fixed(2);
        break;
    case kFormStrx3:
    case kFormAddrx3:
        value.nNumber = cursor.Fixed(3);
        break;
    // Section offsets are four bytes here because ReadUnit turns away the 64-bit format, where
    // they would take eight.
    case kFormData4:
    case kFormRef4:
    case kFormStrp:
    case kFormLineStrp:
    case kFormSecOffset:
    case kFormRefSup4:
    case kFormStrpSup:
    case kFormStrx4:
    case kFormAddrx4:
    case kFormGnuRefAlt:
    case kFormGnuStrpAlt:
        value.nNumber = cursor.Fixed(4);
        break;
    case kFormData8:
    case kFormRef8:
    case kFormRefSig8:
    case kFormRefSup8:
        value.nNumber = cursor.Fixed(8);
        break;
    // Too wide for nNumber, which stays 0; the bytes are only stepped over. The block forms below
    // are treated likewise.
    case kFormData16:
        cursor.Skip(16);
        break;
    case kFormSdata:
        value.nNumber = static_cast<uint64_t>(cursor.Sleb());
        break;
    case kFormUdata:
    case kFormRefUdata:
    case kFormStrx:
    case kFormAddrx:
    case kFormLoclistx:
    case kFormRnglistx:
    case kFormGnuAddrIndex:
    case kFormGnuStrIndex:
        value.nNumber = cursor.Uleb();
        break;
    // DWARF 2 gave this form the size of an address, later versions that of an offset. It already
    // counts from the start of .debug_info, so the unit's start is not added below.
    case kFormRefAddr:
        value.nNumber = cursor.Fixed(unit.nVersion <= 2 ? unit.nAddressSize : 4);
        break;
    case kFormString:
        value.sText = cursor.CString();
        break;
    case kFormBlock1:
        cursor.Skip(cursor.U8());
        break;
    case kFormBlock2:
        cursor.Skip(cursor.U16());
        break;
    case kFormBlock4:
        cursor.Skip(cursor.U32());
        break;
    case kFormBlock:
    case kFormExprloc:
        cursor.Skip(cursor.Uleb());
        break;
    case kFormFlagPresent:
        value.nNumber = 1;
        break;
    // Nothing is stored in the entry itself; the value comes from the abbreviation, which
    // ReadAbbrevs read it from.
    case kFormImplicitConst:
        value.nNumber = static_cast<uint64_t>(implicitConst);
        break;
    case kFormIndirect: {
        const uint64_t actual = cursor.Uleb();
        // Up to three indirections in a row are followed, at depths 0, 1 and 2. An implicit
        // constant is refused here because its value would have to stand in the abbreviation,
        // which holds none for an indirect form.
        if (depth > 2 || actual > 0xFFFF || actual == kFormImplicitConst) return false;
        // Returning straight from the inner call matters: it has already added the unit's start to
        // a relative reference, and falling through would leave that to the outer form.
        return ReadValue(cursor, static_cast<uint32_t>(actual), 0, unit, value, depth + 1);
    }
    default:
        return false;
    }
    // Makes unit-relative references section offsets, the form that FindEntry searches by: 0x2B in
    // a unit that starts at 0x100 becomes 0x12B. References into other files and type signatures
    // stay as read.
    if (form == kFormRef1 || form == kFormRef2 || form == kFormRef4 || form == kFormRef8 ||
        form == kFormRefUdata)
        value.nNumber += unit.nStart;
    return cursor.Ok();
}

// A value of a line-table header entry: a path or a number; false for forms
// that take no bytes or are unknown (an entry must consume input, so that a
// hostile count cannot spin).
bool ReadLineValue(Cursor& cursor, uint64_t form, const Sections& sections, Text* text,
                   uint64_t* number) {
    switch (form) {
    case kFormString:
        *text = cursor.CString();
        break;
    case kFormLineStrp: {
        uint32_t offset = cursor.U32();
        // The stored value may be an address and not an offset into the section. One that lies
        // outside is tried again less the section's address: with the section at 0x40A000 and
        // 0x200 bytes long, 0x40A010 becomes 0x10. A value below the address wraps to a huge
        // number and fails the test, so it is left alone and finds no text.
        if (offset >= sections.lineStr.nSize && sections.nLineStrAddress != 0 &&
            offset - sections.nLineStrAddress < sections.lineStr.nSize)
            offset -= sections.nLineStrAddress;
        *text = TextAt(sections.lineStr, offset);
        break;
    }
    case kFormStrp:
        *text = TextAt(sections.str, cursor.U32());
        break;
    case kFormUdata:
        *number = cursor.Uleb();
        break;
    case kFormData1:
        *number = cursor.U8();
        break;
    case kFormData2:
        *number = cursor.U16();
        break;
    case kFormData4:
        *number = cursor.U32();
        break;
    case kFormData8:
        *number = cursor.Fixed(8);
        break;
    case kFormData16:
        cursor.Skip(16);
        break;
    case kFormBlock:
        cursor.Skip(cursor.Uleb());
        break;
    case kFormStrx:
    case kFormStrx1:
    case kFormStrx2:
    case kFormStrx3:
    case kFormStrx4: {
        // The unit's string offsets are not known here; the entry is kept
        // without its text.
        static const uint32_t kBytes[] = {0, 1, 2, 3, 4};
        // The plain form is a variable-length number; the numbered ones take as many bytes as
        // their name says, so kFormStrx3 picks entry 3 of the table.
        if (form == kFormStrx)
            cursor.Uleb();
        else
            cursor.Skip(kBytes[form - kFormStrx1 + 1]);
        break;
    }
    default:
        return false;
    }
    return cursor.Ok();
}

}  // namespace

struct Index::AttributeForm {
    uint32_t nName, nForm;
    int64_t nImplicitConst;
};

// Describes the layout of entries with this code: the tag and a run of nCount attributes from
// nFirst on. It holds for the unit being read only, as ReadAbbrevs empties both tables for the
// next.
struct Index::Abbrev {
    uint64_t nCode;
    uint32_t nTag;
    bool bChildren;
    uint32_t nFirst, nCount;  // in attributeForms
};

// What reading one unit needs to carry along. ReadEntries fills all but the shape from the unit's
// first entry; later steps only read it.
struct Index::Unit {
    UnitShape shape{};
    Text sCompDir;
    bool bHasStmtList = false;
    uint32_t nStmtList = 0;
    uint32_t nLowPc = 0;  // base of its range lists
    // DWARF 5 bases; the defaults are those of a unit's first contribution.
    uint32_t nStrOffsetsBase = 8, nAddrBase = 8, nRnglistsBase = 12;
};

// The lengths of the five tables that gather data across units. Taken before a unit is read, they
// are enough to undo it, since units only append.
struct Index::Marks {
    uint32_t nRows, nFiles, nEntries, nRanges, nInlines;
};

Index::Index(const TableMemory& memory) {
    rows.Use(memory);
    files.Use(memory);
    entries.Use(memory);
    ranges.Use(memory);
    inlines.Use(memory);
    abbrevs.Use(memory);
    attributeForms.Use(memory);
    scopeStack.Use(memory);
    directories.Use(memory);
}

// Two kinds of failure are kept apart. A malformed unit is dropped and the walk goes on; bFailed
// means that a table could not grow, and ends the build. Data with neither rows nor function
// ranges also gives false.
bool Index::Build(const Sections& source) {
    sections = source;
    Cursor info(source.info, 0);
    while (!bFailed && info.Left() > 0) ReadUnit(info);
    // Runs after a failure as well, so that the working tables are given up on either path.
    Finish();
    return !bFailed && (rows.Count() > 0 || ranges.Count() > 0);
}

Index::Marks Index::Mark() const {
    return Marks{rows.Count(), files.Count(), entries.Count(), ranges.Count(), inlines.Count()};
}

// All five go back together: rows name files by index and ranges name entries by index, so cutting
// only some would leave indices that later units' items would fill.
void Index::DropTo(const Marks& marks) {
    rows.Truncate(marks.nRows);
    files.Truncate(marks.nFiles);
    entries.Truncate(marks.nEntries);
    ranges.Truncate(marks.nRanges);
    inlines.Truncate(marks.nInlines);
}

// One unit from its header; a unit that fails a check leaves nothing behind.
void Index::ReadUnit(Cursor& info) {
    Unit unit;
    unit.shape.nStart = info.Position();
    const uint32_t length = info.U32();
    if (length >= 0xFFFFFFF0u) {  // 64-bit DWARF or reserved: the rest cannot be walked
        info.Fail();
        return;
    }
    // This moves `info` to the next unit at once, so each return below skips just this unit. If
    // the length runs past the section, both cursors are spent and the walk ends.
    Cursor body = info.Sub(length);
    unit.shape.nVersion = body.U16();
    if (!body.Ok() || unit.shape.nVersion < 2 || unit.shape.nVersion > 5) return;
    uint32_t abbrevOffset = 0;
    // DWARF 5 put a unit type into the header and moved the address size before the abbreviation
    // offset.
    if (unit.shape.nVersion == 5) {
        const uint32_t type = body.U8();
        unit.shape.nAddressSize = body.U8();
        abbrevOffset = body.U32();
        if (type != 1 && type != 3) return;  // only full and partial units hold code
    } else {
        abbrevOffset = body.U32();
        unit.shape.nAddressSize = body.U8();
    }
    if (!body.Ok() || unit.shape.nAddressSize != 4 || !ReadAbbrevs(abbrevOffset)) return;
    const Marks marks = Mark();
    // The entries' cursor reads the section up to the unit's end, so that
    // its positions are the offsets that references name.
    Span upToEnd = sections.info;
    // For a unit at 0x100 with length 0x50, the span ends at 0x154. A version 4 header takes 7
    // bytes after the length field, so its first entry is read at 0x10B.
    upToEnd.nSize = unit.shape.nStart + 4 + length;
    Cursor entryCursor(upToEnd, unit.shape.nStart + 4 + body.Position());
    // The entries must come first, as they supply the line table's offset and the folder its file
    // names start from. A unit without a line table is kept for its function names.
    if (!ReadEntries(entryCursor, unit) || (unit.bHasStmtList && !ReadLineProgram(unit)))
        DropTo(marks);
}

bool Index::ReadAbbrevs(uint32_t offset) {
    abbrevs.Clear();
    attributeForms.Clear();
    Cursor cursor(sections.abbrev, offset);
    bool ordered = true;
    for (;;) {
        Abbrev abbrev{};
        abbrev.nCode = cursor.Uleb();
        if (!cursor.Ok()) return false;
        if (abbrev.nCode == 0) break;
        abbrev.nTag = static_cast<uint32_t>(cursor.Uleb());
        abbrev.bChildren = cursor.U8() != 0;
        abbrev.nFirst = attributeForms.Count();
        for (;;) {
            AttributeForm attribute{};
            const uint64_t name = cursor.Uleb(), form = cursor.Uleb();
            // The constant follows the form within the abbreviation, so it has to be read before
            // anything else or the following pairs would be out of step.
            if (form == kFormImplicitConst) attribute.nImplicitConst = cursor.Sleb();
            if (!cursor.Ok()) return false;
            if (name == 0 && form == 0) break;
            // Values out of range are clamped, not cut: cutting 0x100000003 to 32 bits would give
            // 3, the code of a name. 0xFFFF matches no listed attribute or form.
            attribute.nName = name > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(name);
            attribute.nForm = form > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(form);
            // The assignment records that memory ran out, and the negation makes the result false.
            // The same idiom is used wherever a table is added to.
            if (!attributeForms.Add(attribute)) return !(bFailed = true);
        }
        abbrev.nCount = attributeForms.Count() - abbrev.nFirst;
        // FindAbbrev needs ascending codes. Tables mostly come that way, so the sort below is made
        // only when a code is not greater than the one before it.
        if (abbrevs.Count() > 0 && abbrevs[abbrevs.Count() - 1].nCode >= abbrev.nCode)
            ordered = false;
        if (!abbrevs.Add(abbrev)) return !(bFailed = true);
    }
    if (!ordered)
        std::sort(abbrevs.begin(), abbrevs.end(),
                  [](const Abbrev& a, const Abbrev& b) { return a.nCode < b.nCode; });
    return true;
}

const Index::Abbrev* Index::FindAbbrev(uint64_t code) const {
    const uint32_t count = abbrevs.Count();
    // Codes numbered 1, 2, 3 and so on sit at their own position, code 3 at index 2, and need no
    // search. With gaps in the numbering the check fails and the binary search decides.
    if (code >= 1 && code <= count && abbrevs[code - 1].nCode == code) return &abbrevs[code - 1];
    uint32_t low = 0, high = count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (abbrevs[middle].nCode < code)
            low = middle + 1;
        else
            high = middle;
    }
    return low < count && abbrevs[low].nCode == code ? &abbrevs[low] : nullptr;
}

Text Index::StringOf(const Value& value, const Unit& unit) const {
    if (!value.bPresent) return Text();
    if (value.nForm == kFormString) return value.sText;
    if (value.nForm == kFormStrp) return TextAt(sections.str, value.nNumber);
    if (value.nForm == kFormLineStrp) return TextAt(sections.lineStr, value.nNumber);
    if (!IsIndexedString(value.nForm)) return Text();
    // An indexed string takes two steps: the index selects a four-byte offset in
    // .debug_str_offsets, and that offset leads into .debug_str. With base 8, index 3 is read at
    // 20.
    Cursor offsets(sections.strOffsets, unit.nStrOffsetsBase + value.nNumber * 4);
    const uint32_t offset = offsets.U32();
    return offsets.Ok() ? TextAt(sections.str, offset) : Text();
}

// An index beyond the table gives 0, since a spent cursor reads zeros; the caller is not told.
uint32_t Index::AddressAt(const Unit& unit, uint64_t index) const {
    Cursor table(sections.addr, unit.nAddrBase + index * 4);
    return table.U32();
}

uint32_t Index::AddressOf(const Value& value, const Unit& unit) const {
    if (IsIndexedAddress(value.nForm)) return AddressAt(unit, value.nNumber);
    return static_cast<uint32_t>(value.nNumber);
}

// Entries are stored parent first, each list of children ended by a zero code, so one pass with a
// stack replaces recursion. The stack holds, for each open list, the index of the innermost
// enclosing namespace or type, or -1 at the outermost level.
bool Index::ReadEntries(Cursor& cursor, Unit& unit) {
    scopeStack.Clear();
    bool first = true;
    while (cursor.Left() > 0) {
        // Offsets only grow, within a unit and from one unit to the next, so the entries table is
        // sorted as it is filled and FindEntry can search it without a sort.
        const uint32_t offset = cursor.Position();
        const uint64_t code = cursor.Uleb();
        if (!cursor.Ok()) return false;
        if (code == 0) {  // end of a sibling chain (or padding at unit level)
            if (scopeStack.Count() > 0) scopeStack.Truncate(scopeStack.Count() - 1);
            continue;
        }
        const Abbrev* abbrev = FindAbbrev(code);
        if (!abbrev) return false;
        DieValues values;
        for (uint32_t i = 0; i < abbrev->nCount; ++i) {
            const AttributeForm& attribute = attributeForms[abbrev->nFirst + i];
            Value scratch;
            Value* slot = Slot(values, attribute.nName);
            if (!ReadValue(cursor, attribute.nForm, attribute.nImplicitConst, unit.shape,
                           slot ? *slot : scratch))
                return false;
            // The declaration flag has no slot, so its value is in `scratch`.
            if (attribute.nName == kAtDeclaration) values.bDeclaration = scratch.nNumber != 0;
        }
        if (first) {
            // The unit's own entry: its bases come first, as its strings may use them.
            if (values.strOffsetsBase.bPresent)
                unit.nStrOffsetsBase = static_cast<uint32_t>(values.strOffsetsBase.nNumber);
            if (values.addrBase.bPresent)
                unit.nAddrBase = static_cast<uint32_t>(values.addrBase.nNumber);
            if (values.rnglistsBase.bPresent)
                unit.nRnglistsBase = static_cast<uint32_t>(values.rnglistsBase.nNumber);
            // The base that range list offsets are added to; it stays 0 when the unit has no low
            // address. An indexed address needs the address base, which is why that was stored
            // above.
            if (values.lowPc.bPresent) unit.nLowPc = AddressOf(values.lowPc, unit);
            unit.sCompDir = StringOf(values.compDir, unit);
            unit.bHasStmtList = values.stmtList.bPresent;
            unit.nStmtList = static_cast<uint32_t>(values.stmtList.nNumber);
            first = false;
        }
        const int32_t scope = scopeStack.Count() > 0 ? scopeStack[scopeStack.Count() - 1] : -1;
        // Children see the same scope as this entry unless it turns out below to be a namespace or
        // type itself.
        int32_t own = scope;
        // Only the bounds of inlined calls matter, to DropInlinedRows, so the entry index 0 given
        // here is never followed.
        if (abbrev->nTag == kTagInlinedSubroutine && !AddCodeRanges(unit, values, 0, inlines))
            return false;
        // Declarations and types are recorded too, although they hold no code: definitions refer
        // to them by offset for their name and scope.
        if (IsScopeTag(abbrev->nTag) || abbrev->nTag == kTagSubprogram) {
            Entry entry{};
            entry.nOffset = offset;
            entry.nScope = scope;
            entry.nTag = abbrev->nTag;
            entry.sName = StringOf(values.name, unit);
            // A link of 0 means none. No entry can have that offset, as the first unit's header is
            // there.
            if (values.specification.bPresent)
                entry.nSpecification = static_cast<uint32_t>(values.specification.nNumber);
            if (values.origin.bPresent)
                entry.nOrigin = static_cast<uint32_t>(values.origin.nNumber);
            if (!entries.Add(entry)) return !(bFailed = true);
            const uint32_t index = entries.Count() - 1;
            if (IsScopeTag(abbrev->nTag)) own = static_cast<int32_t>(index);
            // The range carries the entry's index, which is how FindFunction gets from an address
            // to a name.
            if (abbrev->nTag == kTagSubprogram && !values.bDeclaration &&
                !AddCodeRanges(unit, values, index, ranges))
                return false;
        }
        // Pushed even when the scope does not change, because the zero code that ends the children
        // takes one element off again.
        if (abbrev->bChildren) {
            if (scopeStack.Count() >= kMaxDepth) return false;
            if (!scopeStack.Add(own)) return !(bFailed = true);
        }
    }
    return cursor.Ok();
}

// Ranges are half-open: `high` is the first address after the code. An empty or reversed one is
// skipped and counts as success, so false means only that memory ran out.
bool Index::AddRange(uint32_t low, uint32_t high, uint32_t entry, Table<Range>& target) {
    if (high <= low) return true;
    if (!target.Add(Range{low, high, entry})) return !(bFailed = true);
    return true;
}

// The code of a DIE: its low and high addresses, or its range list.
bool Index::AddCodeRanges(const Unit& unit, const DieValues& values, uint32_t entry,
                          Table<Range>& target) {
    if (values.lowPc.bPresent && values.highPc.bPresent) {
        const uint32_t low = AddressOf(values.lowPc, unit);
        // The high address is either an address or, in any other form, a size: low 0x401000 with
        // the constant 0x20 ends at 0x401020.
        const uint32_t high =
            IsIndexedAddress(values.highPc.nForm) || values.highPc.nForm == kFormAddr
                ? AddressOf(values.highPc, unit)
                : low + static_cast<uint32_t>(values.highPc.nNumber);
        return AddRange(low, high, entry, target);
    }
    // A function with neither addresses nor ranges has no code here, which is no error; its entry
    // stays usable as the target of links.
    return !values.ranges.bPresent || AddRanges(unit, values.ranges, entry, target);
}

// The ranges of one function: .debug_ranges before DWARF 5, .debug_rnglists
// from it. A list that runs out of bytes keeps the ranges read so far.
bool Index::AddRanges(const Unit& unit, const Value& attribute, uint32_t entry,
                      Table<Range>& target) {
    uint32_t base = unit.nLowPc;
    if (unit.shape.nVersion < 5) {
        Cursor list(sections.ranges, attribute.nNumber);
        for (;;) {
            const uint32_t start = list.U32(), end = list.U32();
            if (!list.Ok() || (start == 0 && end == 0)) return true;
            // A start of all ones is no range but sets the base for the pairs after it. With base
            // 0x401000, the pair 0x10, 0x30 stands for 0x401010 up to 0x401030.
            if (start == 0xFFFFFFFFu)
                base = end;
            else if (!AddRange(base + start, base + end, entry, target))
                return false;
        }
    }
    uint64_t offset = attribute.nNumber;
    if (attribute.nForm == kFormRnglistx) {
        Cursor offsets(sections.rngLists, unit.nRnglistsBase + attribute.nNumber * 4);
        // The index goes through a table of offsets that count from the base themselves. With base
        // 12, index 2 is read at 20, and a value of 0x40 found there puts the list at 76.
        offset = unit.nRnglistsBase + uint64_t(offsets.U32());
        if (!offsets.Ok()) return true;
    }
    Cursor list(sections.rngLists, offset);
    for (;;) {
        // Kinds 1 and 5 set a new base, by index and by address. Kind 4 is a pair of offsets from
        // the base; the others give their own start, with an end (2, 6) or a length (3, 7). An
        // unknown kind ends the list, as the size of its operands is not known.
        const uint32_t kind = list.U8();
        if (!list.Ok() || kind == 0) return true;
        uint32_t low = 0, high = 0;
        switch (kind) {
        case 1:
            base = AddressAt(unit, list.Uleb());
            continue;
        case 2:
            low = AddressAt(unit, list.Uleb());
            high = AddressAt(unit, list.Uleb());
            break;
        case 3:
            low = AddressAt(unit, list.Uleb());
            high = low + static_cast<uint32_t>(list.Uleb());
            break;
        case 4:
            low = base + static_cast<uint32_t>(list.Uleb());
            high = base + static_cast<uint32_t>(list.Uleb());
            break;
        case 5:
            base = list.U32();
            continue;
        case 6:
            low = list.U32();
            high = list.U32();
            break;
        case 7:
            low = list.U32();
            high = low + static_cast<uint32_t>(list.Uleb());
            break;
        default:
            return true;
        }
        // Checked before the range is added, so that operands cut short, which read as zeros, do
        // not become a range.
        if (!list.Ok()) return true;
        if (!AddRange(low, high, entry, target)) return false;
    }
}

// A file of the line table being read, as its parts to be joined: a relative
// directory is taken from the unit's folder, as is a name without one. The
// unit's folder is its DW_AT_comp_dir (in DWARF 5, the table's directory 0
// when the unit has none). A folder's "./" adds nothing, and a path left
// relative stays so: the reader never joins it to the current folder.
bool Index::ReadFileEntry(const Unit& unit, Text name, uint64_t directory) {
    Text unitFolder = unit.sCompDir;
    if (unit.shape.nVersion >= 5 && !unitFolder.pData && directories.Count() > 0)
        unitFolder = directories[0];
    // The entry's own directory; none for the unit's folder (directory 0).
    Text folder;
    // Before DWARF 5 the directories are numbered from 1 and 0 stands for the unit's folder; from
    // it they are numbered from 0. Directory 2 is thus directories[1] in a version 4 unit and
    // directories[2] in a version 5 one.
    const uint64_t slot = unit.shape.nVersion < 5 ? directory - 1 : directory;
    if (directory > 0 && slot < directories.Count())
        folder = directories[static_cast<uint32_t>(slot)];
    else if (directory > 0)
        unitFolder = Text();  // names no directory: the name alone
    unitFolder = WithoutCurrentFolder(unitFolder);
    folder = WithoutCurrentFolder(folder);
    File file{};
    const bool ownFolder = folder.nLength > 0;
    const Text outer = ownFolder ? folder : unitFolder;
    if (IsAbsolute(name) || outer.nLength == 0) {
        file.parts[0] = name;
    } else if (!ownFolder || IsAbsolute(folder) || unitFolder.nLength == 0) {
        file.parts[0] = outer;
        file.parts[1] = name;
    } else {
        // For "a.cpp" in "src" of a unit in "C:/p" the parts are "C:/p", "src" and "a.cpp", which
        // FilePath joins to "C:/p/src/a.cpp". Keeping parts avoids building a path for each file.
        file.parts[0] = unitFolder;
        file.parts[1] = folder;
        file.parts[2] = name;
    }
    if (!files.Add(file)) return !(bFailed = true);
    return true;
}

bool Index::ReadLineProgram(const Unit& unit) {
    Cursor all(sections.line, unit.nStmtList);
    const uint32_t length = all.U32();
    if (!all.Ok() || length >= 0xFFFFFFF0u) return false;
    Cursor program = all.Sub(length);
    const uint32_t version = program.U16();
    if (!program.Ok() || version < 2 || version > 5) return false;
    if (version == 5) program.Skip(2);  // address and segment selector sizes
    // Splitting the header off by its stated length leaves `program` at the first opcode, whatever
    // further fields the header may have.
    Cursor header = program.Sub(program.U32());
    const uint32_t minimumLength = header.U8();
    if (version >= 4) header.U8();  // operations per instruction: VLIW only
    header.U8();                    // default is_stmt: every row counts
    // A signed byte: FB is -5, which lets special opcodes step to an earlier line.
    const int32_t lineBase = static_cast<int8_t>(header.U8());
    const uint32_t lineRange = header.U8();
    const uint32_t opcodeBase = header.U8();
    // How many operands each standard opcode takes, so that the loop below can step over those it
    // does not act on. The base is one byte, so the index stays below 256.
    uint8_t operandCounts[256] = {};
    for (uint32_t i = 1; i < opcodeBase; ++i) operandCounts[i] = static_cast<uint8_t>(header.U8());
    // Special opcodes divide by the line range, so 0 must be refused here.
    if (!header.Ok() || lineRange == 0) return false;

    // The files table is shared by all units; a file number of this program becomes an index by
    // adding this base.
    const uint32_t fileBase = files.Count();
    directories.Clear();
    if (version < 5) {
        for (;;) {
            const Text directory = header.CString();
            if (!header.Ok()) return false;
            if (directory.nLength == 0) break;
            if (!directories.Add(directory)) return !(bFailed = true);
        }
        for (;;) {
            const Text name = header.CString();
            if (!header.Ok()) return false;
            if (name.nLength == 0) break;
            const uint64_t directory = header.Uleb();
            // The file's time and size, read only to get past them.
            header.Uleb();
            header.Uleb();
            if (!header.Ok() || !ReadFileEntry(unit, name, directory)) return false;
        }
    } else {
        for (uint32_t table = 0; table < 2; ++table) {
            // The number of formats is a single byte, so 256 places are enough.
            uint64_t contents[256], forms[256];
            const uint32_t formats = header.U8();
            for (uint32_t i = 0; i < formats; ++i) {
                contents[i] = header.Uleb();
                forms[i] = header.Uleb();
            }
            const uint64_t count = header.Uleb();
            // Entries without any format would take no bytes, and a large count would then loop
            // with nothing to stop it.
            if (!header.Ok() || (formats == 0 && count > 0)) return false;
            for (uint64_t n = 0; n < count; ++n) {
                Text path;
                uint64_t directory = 0;
                for (uint32_t i = 0; i < formats; ++i) {
                    Text text;
                    uint64_t number = 0;
                    if (!ReadLineValue(header, forms[i], sections, &text, &number)) return false;
                    if (contents[i] == kLinePath) path = text;
                    if (contents[i] == kLineDirectoryIndex) directory = number;
                }
                const bool added = table == 0 ? directories.Add(path) || !(bFailed = true)
                                              : ReadFileEntry(unit, path, directory);
                if (!added) return false;
            }
        }
    }

    // The state machine. Files are numbered from 1 before DWARF 5, from 0 in it.
    const uint32_t firstNumber = version < 5 ? 1 : 0;
    uint32_t address = 0, line = 1;
    uint64_t fileNumber = 1;
    uint32_t sequenceStart = rows.Count();
    auto emit = [&](bool end) {
        Row row{address, end ? 0 : line, kNoFile, nRowOrder++};
        const uint64_t local = fileNumber - firstNumber;
        if (!end && fileNumber >= firstNumber && local < files.Count() - fileBase)
            row.nFile = fileBase + static_cast<uint32_t>(local);
        if (!end && row.nFile == kNoFile) row.nLine = 1;  // a row without a file resolves nothing
        return rows.Add(row) || !(bFailed = true);
    };
    while (program.Left() > 0) {
        const uint32_t opcode = program.U8();
        bool added = true;
        if (opcode >= opcodeBase) {
            // One opcode moves both address and line and adds a row. With base 13, line base -5,
            // line range 14 and minimum length 1, opcode 75 gives 62: the address grows by 62 / 14
            // = 4 and the line by 6 - 5 = 1.
            const uint32_t adjusted = opcode - opcodeBase;
            address += (adjusted / lineRange) * minimumLength;
            line += lineBase + static_cast<int32_t>(adjusted % lineRange);
            added = emit(false);
        } else if (opcode == 0) {
            // Taking the instruction as a piece of its stated length skips unknown kinds and
            // unread operands without further code.
            Cursor extended = program.Sub(program.Uleb());
            const uint32_t kind = extended.U8();
            if (!extended.Ok()) return false;
            if (kind == 1) {
                added = emit(true);
                address = 0;
                line = 1;
                fileNumber = 1;
                // Rows up to here belong to a finished sequence and survive the cut at the end.
                sequenceStart = rows.Count();
            } else if (kind == 2) {
                address = static_cast<uint32_t>(
                    extended.Fixed(extended.Left() >= 8 ? 8 : extended.Left()));
            } else if (kind == 3 && version < 5) {
                const Text name = extended.CString();
                const uint64_t directory = extended.Uleb();
                if (extended.Ok() && !ReadFileEntry(unit, name, directory)) return false;
            }
        } else {
            switch (opcode) {
            case 1:
                added = emit(false);
                break;
            case 2:
                address += static_cast<uint32_t>(program.Uleb()) * minimumLength;
                break;
            case 3:
                line += static_cast<uint32_t>(program.Sleb());
                break;
            case 4:
                fileNumber = program.Uleb();
                break;
            case 8:
                // Moves the address as special opcode 255 would, but adds no row and leaves the
                // line alone. With base 13 and line range 14 that is 242 / 14 = 17 units.
                address += ((255 - opcodeBase) / lineRange) * minimumLength;
                break;
            case 9:
                // The one advance that is not multiplied by the minimum instruction length.
                address += program.U16();
                break;
            default:
                for (uint32_t i = 0; i < operandCounts[opcode]; ++i) program.Uleb();
                break;
            }
        }
        if (!added) return false;
    }
    // A sequence that never ended would stretch over every later address.
    rows.Truncate(sequenceStart);
    return true;
}

void Index::Finish() {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.nAddress != b.nAddress) return a.nAddress < b.nAddress;
        const bool end = a.nFile == kNoFile && a.nLine == 0,
                   bEnd = b.nFile == kNoFile && b.nLine == 0;
        if (end != bEnd) return end;  // a sequence's end gives way to a row that starts there
        return a.nOrder < b.nOrder;
    });
    // This must precede the next step. Where a sequence's end and an inlined row share an address,
    // keeping one row each first would replace the end by the inlined row, which would then be
    // dropped, and the earlier sequence would run on past its end.
    DropInlinedRows();
    KeepFirstRowAtEachAddress();
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        if (a.nLow != b.nLow) return a.nLow < b.nLow;
        // EnclosingRange searches backwards, so of two ranges with the same start it meets the
        // narrower one first.
        return a.nHigh > b.nHigh;  // the narrower one, inside, comes later
    });
    // The lookups use these four tables; the five below served the build only.
    rows.Compact();
    files.Compact();
    entries.Compact();
    ranges.Compact();
    inlines.Reset();
    abbrevs.Reset();
    attributeForms.Reset();
    scopeStack.Reset();
    directories.Reset();
}

// dbghelp files each row under the innermost inlined call that holds its
// address and finds a line among the function's own rows only; rows inside
// inlined calls are dropped, so that the index finds the same row. The
// calls' ranges are merged first, so that one pass over both sorted tables
// does it.
void Index::DropInlinedRows() {
    std::sort(inlines.begin(), inlines.end(),
              [](const Range& a, const Range& b) { return a.nLow < b.nLow; });
    uint32_t merged = 0;
    for (uint32_t i = 0; i < inlines.Count(); ++i) {
        // Overlapping, nested and touching ranges become one: 0x10 to 0x20 and 0x20 to 0x30 give
        // 0x10 to 0x30. The result is written into the same table, as `merged` never overtakes
        // `i`.
        if (merged > 0 && inlines[i].nLow <= inlines[merged - 1].nHigh) {
            if (inlines[i].nHigh > inlines[merged - 1].nHigh)
                inlines[merged - 1].nHigh = inlines[i].nHigh;
            continue;
        }
        inlines[merged++] = inlines[i];
    }
    inlines.Truncate(merged);
    uint32_t kept = 0, call = 0;
    for (uint32_t i = 0; i < rows.Count(); ++i) {
        const Row& row = rows[i];
        while (call < merged && inlines[call].nHigh <= row.nAddress) ++call;
        // `call` only moves forward, as rows and merged ranges both ascend, so it always stands at
        // the first range that ends after the row's address.
        const bool inlined = call < merged && inlines[call].nLow <= row.nAddress;
        const bool ends = row.nFile == kNoFile && row.nLine == 0;
        // A sequence's end is kept even inside an inlined range, because it is what stops the row
        // before it from covering later addresses.
        if (inlined && !ends) continue;
        rows[kept++] = row;
    }
    rows.Truncate(kept);
}

// Location views put several rows at one address (the statement before,
// then the new one). dbghelp keeps the first, and so does the index, so that
// both name the same line; the end of a sequence gives way to a row that
// starts a sequence at its address.
void Index::KeepFirstRowAtEachAddress() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < rows.Count(); ++i) {
        const Row& row = rows[i];
        if (kept > 0 && rows[kept - 1].nAddress == row.nAddress) {
            Row& last = rows[kept - 1];
            const bool lastEnds = last.nFile == kNoFile && last.nLine == 0;
            // The end has done its work once another sequence goes on at the same address, so the
            // starting row takes its place.
            if (lastEnds && !(row.nFile == kNoFile && row.nLine == 0)) last = row;
            continue;
        }
        rows[kept++] = row;
    }
    rows.Truncate(kept);
}

bool Index::FindLine(uint32_t address, uint32_t* file, uint32_t* line) const {
    uint32_t low = 0, high = rows.Count();
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        // Finds the first row after the address; the one before it covers the address, since a row
        // holds until the next.
        if (rows[middle].nAddress <= address)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0) return false;
    const Row& row = rows[low - 1];
    // Either the address lies past the end of a sequence, or its row named a file that the table
    // does not have.
    if (row.nFile == kNoFile) return false;
    const Range* function = EnclosingRange(address);
    // The row must belong to the function that holds the address. If the function starts at
    // 0x401100 and the nearest row is at 0x4010F0, that line is another function's, and no line is
    // reported. Neither output is written on failure.
    if (!function || row.nAddress < function->nLow) return false;
    *file = row.nFile;
    *line = row.nLine;
    return true;
}

// An unknown file gives an empty text. A path too long for `room` is cut, and the result is
// terminated in either case.
void Index::FilePath(uint32_t file, char* target, uint32_t room) const {
    if (room == 0) return;
    uint32_t used = 0;
    if (file < files.Count()) {
        const File& entry = files[file];
        for (uint32_t i = 0; i < 3 && entry.parts[i].pData; ++i) {
            if (i > 0 && !EndsWithSeparator(entry.parts[i - 1]))
                Append(target, room, &used, "/", 1);
            Append(target, room, &used, entry.parts[i].pData, entry.parts[i].nLength);
        }
    }
    target[used] = '\0';
}

// Gives -1 for an offset where no recorded entry starts, such as one in a unit that was dropped.
int32_t Index::FindEntry(uint32_t offset) const {
    uint32_t low = 0, high = entries.Count();
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (entries[middle].nOffset < offset)
            low = middle + 1;
        else
            high = middle;
    }
    return low < entries.Count() && entries[low].nOffset == offset ? static_cast<int32_t>(low) : -1;
}

// The entry that carries the name, through abstract-origin and specification
// links.
const Index::Entry* Index::FollowToName(const Entry& start) const {
    const Entry* entry = &start;
    for (uint32_t links = 0; links < kMaxLinks; ++links) {
        if (entry->sName.pData) return entry;
        // The abstract origin goes first when both links exist. A separate copy of an inline
        // member function may thus lead to its abstract instance and from there to the named
        // declaration in the class.
        const uint32_t next = entry->nOrigin ? entry->nOrigin : entry->nSpecification;
        const int32_t index = next ? FindEntry(next) : -1;
        if (index < 0) return nullptr;
        entry = &entries[static_cast<uint32_t>(index)];
    }
    return nullptr;
}

// The name qualified by its enclosing namespaces and types. A definition
// with a declaration of its own is scoped where it was declared; one that
// only refers to an abstract instance is scoped where it stands.
const Index::Range* Index::EnclosingRange(uint32_t address) const {
    uint32_t low = 0, high = ranges.Count();
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (ranges[middle].nLow <= address)
            low = middle + 1;
        else
            high = middle;
    }
    // Goes back from the last range that starts at or before the address to the first that reaches
    // past it. With 0x1000 to 0x1100 and, inside it, 0x1040 to 0x1050, address 0x1080 passes over
    // the inner one and finds the outer. After kEnclosingLook ranges the search gives up.
    for (uint32_t i = low, looked = 0; i > 0 && looked < kEnclosingLook; --i, ++looked)
        if (address < ranges[i - 1].nHigh) return &ranges[i - 1];
    return nullptr;
}

bool Index::FindFunction(uint32_t address, char* target, uint32_t room) const {
    if (room == 0) return false;
    const Range* found = EnclosingRange(address);
    if (!found) return false;
    const Entry& function = entries[found->nEntry];
    const Entry* named = FollowToName(function);
    if (!named) return false;
    int32_t scope = function.nScope;
    // The name and the scope may come from different entries: FollowToName supplies the first, the
    // declaration's position the second.
    if (function.nSpecification) {
        const int32_t declaration = FindEntry(function.nSpecification);
        if (declaration >= 0) scope = entries[static_cast<uint32_t>(declaration)].nScope;
    }
    // Filled from the innermost scope outward. If there are more than fit, the outermost ones are
    // left out of the name.
    uint32_t scopes[kMaxScopes];
    uint32_t depth = 0;
    // Each scope precedes what it encloses, so the walk goes strictly down.
    for (int32_t at = scope; at >= 0 && depth < kMaxScopes;) {
        const uint32_t index = static_cast<uint32_t>(at);
        // A scope without a name, such as an anonymous namespace, adds nothing, not even a "::".
        if (entries[index].sName.pData) scopes[depth++] = index;
        const int32_t outer = entries[index].nScope;
        if (outer >= at) break;
        at = outer;
    }
    uint32_t used = 0;
    // Read back in reverse, so the outermost scope is written first, as in "a::B::f". A name that
    // does not fit is cut, and still counts as found.
    while (depth-- > 0) {
        const Text& name = entries[scopes[depth]].sName;
        Append(target, room, &used, name.pData, name.nLength);
        Append(target, room, &used, "::", 2);
    }
    Append(target, room, &used, named->sName.pData, named->sName.nLength);
    target[used] = '\0';
    return true;
}

// Counts the tables that remain after Finish, which has given up the working ones.
uint32_t Index::BytesKept() const {
    return rows.Bytes() + files.Bytes() + entries.Bytes() + ranges.Bytes();
}

}  // namespace korvane::dwarf
