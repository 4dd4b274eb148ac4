// own_operators_client.exe CASE - a program that imports own_new_module.dll
// (its own operator new and delete, on malloc and free) under the checked
// DLL: "paired" pairs each of the module's new and delete with the
// program's, correctly; "malloc-delete" gives the program's malloc'ed block
// to the module's delete. check_heap_watch.sh reads the lines marked
// "// own: NAME".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
__declspec(dllimport) char* OwnNewArray(unsigned bytes);
__declspec(dllimport) int* OwnNew();
__declspec(dllimport) void OwnDelete(int* object);
__declspec(dllimport) void OwnDeleteArray(char* array);
}

namespace {

__attribute__((noinline)) void Paired() {
    delete[] OwnNewArray(100);        // the module's new[], the program's delete[]
    delete OwnNew();                  // the module's new, the program's delete
    OwnDelete(new int(3));            // the program's new (a pool block), the module's delete
    OwnDeleteArray(new char[40000]);  // the program's new[] (a heap block), the module's delete[]
    OwnDeleteArray(OwnNewArray(50));  // the module's own pair
}

__attribute__((noinline)) void MallocToOwnDelete() {
    int* block = static_cast<int*>(malloc(sizeof(int)));  // own: alloc
    OwnDelete(block);                                     // own: release
}

}  // namespace

int main(int argc, char** argv) {
    const char* which = argc > 1 ? argv[1] : "paired";
    if (strcmp(which, "paired") == 0)
        Paired();
    else if (strcmp(which, "malloc-delete") == 0)
        MallocToOwnDelete();
    else {
        printf("no case %s\n", which);
        return 2;
    }
    return 0;
}
