// An MSVC-ABI client of the symbol engine: compiled by clang for
// i686-pc-windows-msvc, without a C run-time, and linked by lld-link against
// Korvane.lib. It exits with 0, or with the number of the failed check.
//
// MSVC code takes a constructor's result as the constructed object's
// address, so the exported constructor must return `this` (check 1); the
// members are thiscall on both sides (checks 2 to 4), and the entries of a
// capture have the layout that MSVC gives the header's struct (check 6).
#include "Korvane.h"

extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

void* operator new(size_t, void* place) noexcept { return place; }

namespace {

bool SameText(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b)
        if (*a == '\0') return true;
    return false;
}

// `return new ...` becomes a jump to the constructor: its result is ours.
// Called through a volatile pointer, so that the caller cannot know that the
// result is `place` and must use the value returned.
__declspec(noinline) CSymEngine* Construct(void* place) { return new (place) CSymEngine; }
CSymEngine* (*volatile construct)(void*) = &Construct;

unsigned int CheckOwnEngine() {
    alignas(CSymEngine) static unsigned char storage[sizeof(CSymEngine)];
    CSymEngine* engine = construct(storage);
    if (engine != reinterpret_cast<CSymEngine*>(storage)) return 1;
    if (engine->hProcess != reinterpret_cast<void*>(-1)) return 2;  // GetCurrentProcess()
    CSymString symbol;
    int line = -1;
    const unsigned long address = reinterpret_cast<unsigned long>(&GetSymEngine);
    if (!engine->GetSymbol(address, nullptr, nullptr, &line, &symbol)) return 3;
    if (!SameText(symbol.szText, "GetSymEngine") || line <= 0) return 4;
    engine->~CSymEngine();
    return 0;
}

unsigned int CheckProcessEngine() {
    CSymEngine& engine = GetSymEngine();
    if (&GetSymEngine() != &engine || engine.hProcess == nullptr) return 5;
    return 0;
}

unsigned int CheckCapture() {
    SCallStackEntry entry;
    if (CollectCallStack(&entry, 1) != 1) return 6;
    if (!SameText(entry.sFunction.szText, "CollectCallStack") || entry.nLine <= 0) return 6;
    return 0;
}

}  // namespace

extern "C" void ClientMain() {
    unsigned int failed = CheckProcessEngine();
    if (!failed) failed = CheckCapture();
    if (!failed) failed = CheckOwnEngine();  // last: its cleanup ends the process's session
    ExitProcess(failed);
}
