// A client whose exit list is the universal C run-time's (ucrtbase.dll),
// while Korvane.dll runs on msvcrt: a block made by a routine of that list,
// never released, is held by the run-time, and the leak report counts it
// apart instead of listing it.
#include <windows.h>

namespace {

struct OnExitTable {
    void* pFirst;
    void* pLast;
    void* pEnd;
};
using OnExitFunction = int(__cdecl*)();
using TableCall = int(__cdecl*)(OnExitTable*);
using RegisterCall = int(__cdecl*)(OnExitTable*, OnExitFunction);

char* volatile kept;

__attribute__((noinline)) int MakeAtExit() {
    kept = new char[40];  // as a lazily made static of an exit routine would be
    return 0;
}

}  // namespace

int main() {
    HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
    if (ucrt == nullptr) return 2;
    auto initialize = reinterpret_cast<TableCall>(GetProcAddress(ucrt, "_initialize_onexit_table"));
    auto add = reinterpret_cast<RegisterCall>(GetProcAddress(ucrt, "_register_onexit_function"));
    auto execute = reinterpret_cast<TableCall>(GetProcAddress(ucrt, "_execute_onexit_table"));
    if (initialize == nullptr || add == nullptr || execute == nullptr) return 3;
    OnExitTable table{};
    if (initialize(&table) != 0 || add(&table, MakeAtExit) != 0) return 4;
    return execute(&table) == 0 ? 0 : 5;
}
