// Symbols asked for inside the module loader (another module's DllMain) and
// the process-wide engine's first call made by several threads at once.
// Each test runs in a fresh process, before anything else asked for symbols.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Korvane.h"

namespace {

template <class T>
T Exported(HMODULE module, const char* name) {
    return *reinterpret_cast<T*>(GetProcAddress(module, name));
}

// Loading a library inside the loader is a documented deadlock on Windows
// (Wine does not deadlock, so the test looks at what was loaded): the
// release DLL binds dbghelp only outside it. The calls made there get a
// stand-in engine (whose lookups only the modules' own DWARF answers); the
// first call outside makes the real one. The checked
// DLL imports dbghelp, so it is there before and nothing is loaded either.
TEST(SymbolsInsideTheLoader, NoLibraryIsLoadedAndTheEngineIsMadeOutside) {
    const bool dbghelpBefore = GetModuleHandleA("dbghelp.dll") != nullptr;
    HMODULE module = LoadLibraryA("loader_symbols_module.dll");
    ASSERT_NE(module, nullptr);
    if (!dbghelpBefore) {
        EXPECT_EQ(Exported<void*>(module, "dbghelpInDllMain"), nullptr)
            << "dbghelp was loaded inside the loader";
        EXPECT_EQ(Exported<void*>(module, "engineProcessInDllMain"), nullptr)
            << "a stand-in without a session";
    }
    CSymEngine& engine = GetSymEngine();
    EXPECT_NE(engine.hProcess, nullptr) << "the engine made outside the loader has its session";
    CSymString file;
    int line = 0;
    EXPECT_TRUE(engine.GetSymbol(reinterpret_cast<unsigned long>(GetProcAddress(module, "DllMain")),
                                 nullptr, &file, &line, nullptr));
    FreeLibrary(module);
}

// The engine is handed out only once it is made: threads that call while
// the first one opens the session (tens of milliseconds: SymInitialize
// reads every module) wait for it, and all see its session.
TEST(SymbolsFirstCall, EveryThreadGetsTheEngineWhole) {
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<void*> seen(kThreads, reinterpret_cast<void*>(1));
    std::vector<CSymEngine*> engines(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            CSymEngine& engine = GetSymEngine();
            engines[i] = &engine;
            seen[i] = engine.hProcess;
        });
    go = true;
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(engines[i], engines[0]) << "thread " << i;
        EXPECT_NE(seen[i], nullptr)
            << "thread " << i << " got the engine before its session was set";
        EXPECT_EQ(seen[i], GetSymEngine().hProcess) << "thread " << i;
    }
}

}  // namespace
