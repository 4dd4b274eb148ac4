// Fresh-process situations of the process-wide symbol engine. The program
// does not link Korvane.dll: it loads the DLL with LoadLibrary, reaches
// GetSymEngine by its decorated name and frees the library again.
//
// Two observables of the engine's cleanup at unload:
//   - the spy on Korvane.dll's dbghelp imports counts its SymCleanup calls;
//   - the program opens a symbol-handler session of its own on the process
//     handle first. Wine keeps one session per handle value (a second
//     SymInitialize returns TRUE and adds nothing), so the engine's cleanup
//     ends that session: SymGetModuleInfo64 then fails (error 6) and the
//     program's own SymCleanup returns FALSE.
//   symbol_scenarios MODE  -> exit code 0, or the number of the failed check
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "dbghelp_spy.h"
#include "support/process_handle.h"

using korvane::test::DbgHelpSpy;

namespace {

constexpr char kGetSymEngine[] = "?GetSymEngine@@YAAAVCSymEngine@@XZ";
using GetSymEngineFn = void** (*)();  // the engine's first field is its handle

int failed = 0;
void Check(bool condition, int number, const char* what) {
    if (condition || failed) return;
    failed = number;
    fprintf(stderr, "check %d failed: %s\n", number, what);
}

GetSymEngineFn FindGetSymEngine(HMODULE korvane) {
    return reinterpret_cast<GetSymEngineFn>(
        reinterpret_cast<void*>(GetProcAddress(korvane, kGetSymEngine)));
}

bool SessionServesProcess() {
    IMAGEHLP_MODULE64 record = {};
    record.SizeOfStruct = 584;
    return SymGetModuleInfo64(GetCurrentProcess(),
                              reinterpret_cast<DWORD64>(GetModuleHandleA(nullptr)),
                              &record) != FALSE;
}

// The engine opens once, resolves through its session, and the unload
// closes it once.
void UnloadAfterCall() {
    Check(SymInitialize(GetCurrentProcess(), nullptr, TRUE), 1, "program's own session");
    HMODULE korvane = LoadLibraryA("Korvane.dll");
    Check(korvane != nullptr, 2, "Korvane.dll loads");
    if (failed) return;
    {
        DbgHelpSpy spy(korvane);
        Check(spy.Installed(), 3, "spy installed");
        auto getSymEngine = FindGetSymEngine(korvane);
        Check(getSymEngine != nullptr, 4, "GetSymEngine found by its decorated name");
        if (failed) return;
        void** first = getSymEngine();
        void** second = getSymEngine();
        Check(first == second, 5, "one engine");
        Check(*first == GetCurrentProcess(), 6, "engine holds the process's pseudo handle");
        Check(spy.Calls().initialize == 1 && spy.Calls().initialized[0] == GetCurrentProcess(), 7,
              "one SymInitialize on the process handle");
        Check(spy.Calls().cleanup == 0, 8, "no cleanup before the unload");
        Check(FreeLibrary(korvane) && GetModuleHandleA("Korvane.dll") == nullptr, 9,
              "Korvane.dll unloads");
        Check(spy.Calls().cleanup == 1 && spy.Calls().cleanedUp[0] == GetCurrentProcess(), 10,
              "one SymCleanup on the process handle at unload");
    }
    Check(!SessionServesProcess(), 11, "the unload ended the process handle's session");
    Check(!SymCleanup(GetCurrentProcess()), 12, "no session left to clean up");
}

// Loading and unloading without a call opens and closes nothing.
void UnloadWithoutCall() {
    Check(SymInitialize(GetCurrentProcess(), nullptr, TRUE), 21, "program's own session");
    HMODULE korvane = LoadLibraryA("Korvane.dll");
    Check(korvane != nullptr, 22, "Korvane.dll loads");
    if (failed) return;
    {
        DbgHelpSpy spy(korvane);
        Check(spy.Installed(), 23, "spy installed");
        Check(FreeLibrary(korvane) && GetModuleHandleA("Korvane.dll") == nullptr, 24,
              "Korvane.dll unloads");
        Check(spy.Calls().initialize == 0 && spy.Calls().cleanup == 0, 25,
              "no dbghelp session calls");
    }
    Check(SessionServesProcess(), 26, "the program's session survives the unload");
    Check(SymCleanup(GetCurrentProcess()), 27, "the program's session is still there to clean up");
}

// Refused on the process handle and on a duplicate: no engine, and neither
// opening is repeated; the unload cleans up nothing.
void RefusedOpen() {
    HMODULE korvane = LoadLibraryA("Korvane.dll");
    Check(korvane != nullptr, 31, "Korvane.dll loads");
    if (failed) return;
    DbgHelpSpy spy(korvane);
    Check(spy.Installed(), 32, "spy installed");
    auto getSymEngine = FindGetSymEngine(korvane);
    Check(getSymEngine != nullptr, 33, "GetSymEngine found by its decorated name");
    if (failed) return;
    spy.RefuseInitialize(true);
    void** engine = getSymEngine();
    spy.RefuseInitialize(false);
    Check(*engine == nullptr, 34, "refused engine has no handle");
    Check(getSymEngine() == engine && *engine == nullptr, 35,
          "later calls return the same engine, still closed");
    Check(spy.Calls().initialize == 2 && spy.Calls().initialized[0] == GetCurrentProcess() &&
              spy.Calls().initialized[1] != GetCurrentProcess(),
          36, "the process handle, then one duplicate, and no more");
    Check(FreeLibrary(korvane) && GetModuleHandleA("Korvane.dll") == nullptr, 37,
          "Korvane.dll unloads");
    Check(spy.Calls().cleanup == 0, 38, "nothing to clean up at unload");
}

// As on Windows when the program opened the process handle's session
// first: Korvane's SymInitialize on that value is refused (error 87). The
// engine opens a session of its own on a duplicate, resolves through it, and
// its unload ends only that session, leaving the program's own.
void ProgramOpenedFirst() {
    Check(SymInitialize(GetCurrentProcess(), nullptr, TRUE), 41, "program's own session");
    HMODULE korvane = LoadLibraryA("Korvane.dll");
    Check(korvane != nullptr, 42, "Korvane.dll loads");
    if (failed) return;
    {
        DbgHelpSpy spy(korvane);
        Check(spy.Installed(), 43, "spy installed");
        auto getSymEngine = FindGetSymEngine(korvane);
        using GetSymbolFn = bool(__thiscall*)(void*, unsigned long, void*, void*, int*, void*);
        auto getSymbol = reinterpret_cast<GetSymbolFn>(reinterpret_cast<void*>(
            GetProcAddress(korvane, "?GetSymbol@CSymEngine@@QAE_NKPAUCSymString@@0PAH0@Z")));
        Check(getSymEngine && getSymbol, 44,
              "GetSymEngine and GetSymbol found by their decorated names");
        if (failed) return;
        spy.RefuseNextInitializes(1);
        void** engine = getSymEngine();
        HANDLE own = *engine;
        Check(own != nullptr && own != GetCurrentProcess() && korvane::test::OpensThisProcess(own),
              45, "the engine holds a duplicate handle of its own");
        static char function[1024];
        getSymbol(engine, reinterpret_cast<unsigned long>(&ProgramOpenedFirst), nullptr, nullptr,
                  nullptr, function);
        Check(strstr(function, "ProgramOpenedFirst") != nullptr, 46, "the engine resolves");
        Check(FreeLibrary(korvane) && GetModuleHandleA("Korvane.dll") == nullptr, 47,
              "Korvane.dll unloads");
        Check(spy.Calls().cleanup == 1 && spy.Calls().cleanedUp[0] == own, 48,
              "the unload ends the duplicate's session only");
        Check(!korvane::test::OpensThisProcess(own), 49, "and closes the duplicate");
    }
    Check(SessionServesProcess(), 50, "the program's session survives the unload");
    Check(SymCleanup(GetCurrentProcess()), 51, "the program's session is still there to clean up");
}

// At process exit the engine's session is left to the process: no dbghelp
// call runs from the exit list (the spy would end the process with 61).
void ExitKeepsSession() {
    HMODULE korvane = LoadLibraryA("Korvane.dll");
    Check(korvane != nullptr, 60, "Korvane.dll loads");
    if (failed) return;
    // Never destroyed: its destructor would disarm it before the exit list
    // runs. In static storage, not on the heap, where the checked DLL would
    // list it as a leak.
    alignas(DbgHelpSpy) static unsigned char spyStorage[sizeof(DbgHelpSpy)];
    DbgHelpSpy& spy = *new (spyStorage) DbgHelpSpy(korvane);
    Check(spy.Installed(), 62, "spy installed");
    auto getSymEngine = FindGetSymEngine(korvane);
    Check(getSymEngine != nullptr && *getSymEngine() == GetCurrentProcess(), 63,
          "the engine is open");
    if (failed) return;
    spy.TerminateOnCleanup(61);
    fflush(nullptr);
    ExitProcess(0);
}

// Without a usable dbghelp.dll the engine has no session and every lookup
// gives its defaults; the library itself keeps working.
void MissingDbgHelp() {
    HMODULE korvane = LoadLibraryA("Korvane.dll");
    Check(korvane != nullptr, 71, "Korvane.dll loads");
    if (failed) return;
    DbgHelpSpy spy(korvane);
    Check(spy.Installed(), 72, "spy installed");
    spy.HideDbgHelp(true);
    auto getSymEngine = FindGetSymEngine(korvane);
    Check(getSymEngine != nullptr && *getSymEngine() == nullptr, 73, "no session without dbghelp");
    Check(spy.Calls().initialize == 0, 74, "nothing reached dbghelp");
    Check(FreeLibrary(korvane), 75, "Korvane.dll unloads");
}

struct Scenario {
    const char* name;
    void (*run)();
};
constexpr Scenario kScenarios[] = {
    {"unload-after-call", &UnloadAfterCall},
    {"unload-without-call", &UnloadWithoutCall},
    {"refused-open", &RefusedOpen},
    {"program-opened-first", &ProgramOpenedFirst},
    {"exit-keeps-session", &ExitKeepsSession},
    {"missing-dbghelp", &MissingDbgHelp},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 100;
    for (const Scenario& scenario : kScenarios) {
        if (strcmp(argv[1], scenario.name) != 0) continue;
        scenario.run();
        return failed;
    }
    return 101;
}
