// own_operators.h - the C++ allocation functions that a module carries
// itself: a DLL built without Korvane and with the static libstdc++ has its
// own operator new (which calls malloc) and operator delete (which calls
// free). The heap watch needs them to tell that module's new from its
// plain malloc, and its delete from its plain free.
//
// Where they are named: the image's export directory (a DLL that exports
// everything), or the COFF symbol table that MinGW's linker leaves at the
// file's end (not mapped by the loader: it is read from the file). A
// stripped image has neither, and none is found. Portable C++: the bytes
// in, every offset checked against their size; nothing allocated.
#ifndef KORVANE_CHECKED_OWN_OPERATORS_H
#define KORVANE_CHECKED_OWN_OPERATORS_H

#include <stdint.h>

namespace korvane::pool::checked {

enum OperatorForm : uint32_t {
    kOperatorNew,          // new or new[] (new[] enters new by a jump), plain or nothrow
    kOperatorDelete,       // delete, plain, sized or nothrow
    kOperatorDeleteArray,  // delete[]
};

// A function's relative addresses, [nStart, nEnd).
struct OperatorRange {
    uint32_t nStart;
    uint32_t nEnd;
    uint32_t nForm;
};

// The form of the Itanium-mangled name (no leading underscore), or -1 when
// it names none of them. The aligned forms are not among them: they call
// _aligned_malloc and _aligned_free, whose family the program's aligned
// operators (its own, Korvane exports none) share.
int OperatorFormOf(const char* name, uint32_t length);

// The operators that the image file names in its COFF symbol table, their
// ends the next symbol of their section; how many were written (at most
// `room`). None for a file without a symbol table.
uint32_t FindOperatorsInSymbols(const uint8_t* file, uint32_t size, OperatorRange* ranges,
                                uint32_t room);

// The operators that the loaded image (SizeOfImage bytes) exports, their
// ends the next export, at most kExportedOperatorBytes on.
constexpr uint32_t kExportedOperatorBytes = 1024;
uint32_t FindOperatorsInExports(const uint8_t* image, uint32_t size, OperatorRange* ranges,
                                uint32_t room);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_OWN_OPERATORS_H
