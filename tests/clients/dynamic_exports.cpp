/*
 * Fills a table with the addresses of the loaded DLL's exports: Find stores the address for each
 * name at that name's index, and As reads it back by enum value, so a name out of place would be
 * called through the wrong type.
 */
#include "dynamic_exports.h"

namespace dynamic_client {

namespace {

// In the order of enum Export; the export-table test holds these names to
// the public header.
constexpr const char* kExportNames[kExportCount] = {
    "??2@YAPAXI@Z",
    "??_U@YAPAXI@Z",
    "??3@YAXPAX@Z",
    "??_V@YAXPAX@Z",
    "?DisableFastMemAlloc@@YAXXZ",
    "?DebugTraceMMgr@@YAXPBDZZ",
    "?DumpMemoryBlockUtilization@@YAXXZ",
    "??0CSymEngine@@QAE@XZ",
    "??1CSymEngine@@QAE@XZ",
    "?GetSymbol@CSymEngine@@QAE_NKPAUCSymString@@0PAH0@Z",
    "?GetSymEngine@@YAAAVCSymEngine@@XZ",
    "?CollectCallStack@@YAHPAUSCallStackEntry@@H@Z",
    "?CollectCallStack@@YAHPAU_EXCEPTION_POINTERS@@PAUSCallStackEntry@@H@Z",
    "?SymAccessTest@@YAXXZ",
    "?DebugRegister@@YAXIPAX@Z",
    "?DebugFree@@YAXPAX@Z",
    "?DumpMemoryStats@@YAXXZ",
    "?nDumbAllocBlockSizes@@3PAHA",
    "?nBlameLinker@@3HA",
    "?_M_list@?$_Stl_prime@_N@@2QBIB",
};

}  // namespace

// Stops at the first missing name, leaving later slots unfilled, so use As only after a true
// result.
bool KorvaneExports::Find(HMODULE korvane) {
    for (int i = 0; i < kExportCount; ++i) {
        // The last three names are data, so their slots hold a variable's address: slot 17,
        // kBlockSizes, points at the size table itself.
        addresses_[i] = reinterpret_cast<void*>(GetProcAddress(korvane, kExportNames[i]));
        if (addresses_[i] == nullptr) {
            missing_ = kExportNames[i];
            return false;
        }
    }
    return true;
}

}  // namespace dynamic_client
