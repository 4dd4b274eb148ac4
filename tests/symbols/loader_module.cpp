// A module whose DllMain asks Korvane.dll for symbols at its load, inside
// the module loader: what it saw there is kept for the test to read.
#include <windows.h>

#include "Korvane.h"

extern "C" {
__declspec(dllexport) void* dbghelpInDllMain =
    nullptr;  // dbghelp's handle at the end of the DllMain
__declspec(dllexport) void* engineProcessInDllMain = reinterpret_cast<void*>(1);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    CSymEngine& engine = GetSymEngine();
    engineProcessInDllMain = engine.hProcess;
    CSymString file;
    int line = 0;
    engine.GetSymbol(reinterpret_cast<unsigned long>(&DllMain), nullptr, &file, &line, nullptr);
    static char block[16];
    DebugRegister(sizeof block, block);  // the tracker's blame asks the engine too
    DebugFree(block);
    SCallStackEntry entries[4];
    CollectCallStack(entries, 4);
    dbghelpInDllMain = GetModuleHandleA("dbghelp.dll");
    return TRUE;
}
