// late_own_module_client.exe CASE - loads own_new_module.dll (no Korvane in
// it, its own static libstdc++) with LoadLibrary after start-up, as a
// program loads a plug-in, and keeps it to the end. "clean" pairs the
// module's new with its delete: what the module's run-time made for itself
// at its initialisation (libstdc++'s emergency pool) is its own, not a
// leak. "leak" keeps the module's new block at the line marked
// "// late: leak". check_heap_watch.sh runs both.
#include <stdio.h>
#include <string.h>
#include <windows.h>

namespace {

using MakeInt = int* (*)();
using DropInt = void (*)(int*);

__attribute__((noinline)) int* Kept(MakeInt make) {
    return make();  // late: leak
}

}  // namespace

int main(int argc, char** argv) {
    const char* which = argc > 1 ? argv[1] : "clean";
    delete new int(1);  // the program's own operators are Korvane's
    HMODULE module = LoadLibraryW(L"own_new_module.dll");
    if (module == nullptr) {
        printf("own_new_module.dll did not load\n");
        return 3;
    }
    const auto make = reinterpret_cast<MakeInt>(GetProcAddress(module, "OwnNew"));
    const auto drop = reinterpret_cast<DropInt>(GetProcAddress(module, "OwnDelete"));
    if (strcmp(which, "clean") == 0) {
        drop(make());
    } else if (strcmp(which, "leak") == 0) {
        static int* volatile kept;
        kept = Kept(make);
    } else {
        printf("no case %s\n", which);
        return 2;
    }
    return 0;
}
