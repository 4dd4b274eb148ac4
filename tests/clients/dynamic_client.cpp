// A MinGW client that does not link Korvane's import library: it loads
// Korvane.dll with LoadLibrary, finds its twenty exports by their decorated
// names and frees it again.
//   dynamic_client call-all   calls every export (dynamic_calls.cpp)
//   dynamic_client load-only  loads and frees without a call: no address
//                             space, no symbol handler, no debugger output
// Exit code 0, or the number of the first failed check.
#include <windows.h>
#include <dbghelp.h>
#include <string.h>

#include "dynamic_calls.h"
#include "dynamic_checks.h"
#include "support/address_space.h"
#include "support/debug_capture.h"

namespace dynamic_client {

using korvane::test::CountPoolReservations;
using korvane::test::DebugCapture;

namespace {

bool Unloaded() { return GetModuleHandleA("Korvane.dll") == nullptr; }

bool SessionServesProcess() {
    IMAGEHLP_MODULE64 record = {};
    record.SizeOfStruct = 584;  // the early layout, as Korvane uses it
    return SymGetModuleInfo64(GetCurrentProcess(),
                              reinterpret_cast<DWORD64>(GetModuleHandleA(nullptr)),
                              &record) != FALSE;
}

void CallAll() {
    Check(Unloaded(), 1, "Korvane.dll is not linked");
    HMODULE korvane = LoadLibraryA("Korvane.dll");
    Check(korvane != nullptr, 2, "Korvane.dll loads");
    if (Failed()) return;
    KorvaneExports exports;
    Check(exports.Find(korvane), 3, "every decorated name is found");
    if (Failed()) return;
    CallEveryExport(exports);
    if (Failed()) return;
    Check(FreeLibrary(korvane) && Unloaded(), 4, "Korvane.dll unloads");
    Check(CountPoolReservations() == 1, 5, "the pool's address space stays after the unload");
}

// The symbol observable: Wine keeps one session per process handle, so a
// SymInitialize/SymCleanup pair on GetCurrentProcess() inside the library
// would end the session that we open first.
void LoadOnly() {
    Check(Unloaded(), 101, "Korvane.dll is not linked");
    Check(SymInitialize(GetCurrentProcess(), nullptr, TRUE), 102,
          "a symbol-handler session of our own");
    Check(CountPoolReservations() == 0, 103, "no pool-sized reservation before the load");
    if (Failed()) return;
    {
        DebugCapture capture;
        HMODULE korvane = LoadLibraryA("Korvane.dll");
        Check(korvane != nullptr, 104, "Korvane.dll loads");
        if (Failed()) return;
        Check(CountPoolReservations() == 0, 105, "loading reserves no address space");
        Check(FreeLibrary(korvane) && Unloaded(), 106, "Korvane.dll unloads");
        Check(CountPoolReservations() == 0, 107, "nor does unloading");
        Check(capture.Messages().empty() && !capture.Overflowed(), 108,
              "nothing on the debugger output");

        OutputDebugStringA("dynamic client: capture works\n");
        const auto messages = capture.Messages();
        Check(messages.size() == 1 && messages[0] == "dynamic client: capture works\n", 109,
              "the capture sees what reaches the debugger output");
    }
    Check(SessionServesProcess(), 110, "our session survives the load and unload");
    Check(SymCleanup(GetCurrentProcess()), 111, "and is still there to clean up");
}

}  // namespace

}  // namespace dynamic_client

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "call-all") == 0)
        dynamic_client::CallAll();
    else if (argc == 2 && strcmp(argv[1], "load-only") == 0)
        dynamic_client::LoadOnly();
    else
        return 100;
    return dynamic_client::firstFailure;
}
