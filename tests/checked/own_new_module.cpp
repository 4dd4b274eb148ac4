// own_new_module.dll - a DLL built without Korvane and with the static
// libstdc++, as libraries are shipped: its own operator new (which calls
// malloc) and delete (which reaches free by a jump), which the checked DLL
// finds in its symbol table. own_operators_client imports it and pairs its new
// and delete with the program's. Its calls of delete are calls, not jumps
// (-fno-optimize-sibling-calls), as in most of a library's code.
extern "C" __declspec(dllexport) __attribute__((noinline)) char* OwnNewArray(unsigned bytes) {
    return new char[bytes];
}

extern "C" __declspec(dllexport) __attribute__((noinline)) int* OwnNew() { return new int(7); }

extern "C" __declspec(dllexport) __attribute__((noinline)) void OwnDelete(int* object) {
    delete object;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) void OwnDeleteArray(char* array) {
    delete[] array;
}
