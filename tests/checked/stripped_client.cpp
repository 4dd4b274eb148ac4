// stripped_client - misuses, a leak and a fault whose stacks pass through
// stripped_module.dll, a DLL without debug information
// (check_stripped_client.sh runs each case in its own process). Lines
// marked "// stripped: NAME" are the ones the reports must name.
//   double     a block released twice inside the DLL
//   unnamed    the same, from a function of the DLL below every export
//   leak       a block the DLL keeps
//   fault      the DLL writes just past a guarded block
#include <cstdio>
#include <cstring>
#include <new>

extern "C" __declspec(dllimport) void StrippedReleaseTwice(void* block);
extern "C" __declspec(dllimport) void StrippedReleaseUnnamed(void* block);
extern "C" __declspec(dllimport) void StrippedKeep();
extern "C" __declspec(dllimport) void StrippedWriteAt(char* block, int offset);

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "double") == 0) {
        StrippedReleaseTwice(operator new(24));  // stripped: double
    } else if (std::strcmp(mode, "unnamed") == 0) {
        StrippedReleaseUnnamed(operator new(24));  // stripped: unnamed
    } else if (std::strcmp(mode, "leak") == 0) {
        StrippedKeep();  // stripped: leak
    } else if (std::strcmp(mode, "fault") == 0) {
        StrippedWriteAt(static_cast<char*>(operator new(24)), 24);  // stripped: fault
        std::puts("went on");
    } else {
        std::fprintf(stderr, "stripped_client double|unnamed|leak|fault\n");
        return 2;
    }
    return 0;
}
