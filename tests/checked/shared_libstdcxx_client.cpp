// shared_libstdcxx_client.exe - a program whose libstdc++ is a DLL: its
// operator new is libstdc++-6.dll's, which calls malloc. Korvane.dll is
// loaded at run time, and the block that `new` makes after it is listed at
// this file's line (check in CMakeLists.txt).
#include <windows.h>

#include <cstdio>

int* volatile kept;

__attribute__((noinline)) void Leak() {
    kept = new int[10];  // watch: shared new
}

int main() {
    if (LoadLibraryA("Korvane.dll") == nullptr) {
        std::puts("Korvane.dll cannot be loaded");
        return 1;
    }
    Leak();
    return 0;
}
