// stripped_module.dll - built without debug information and stripped of
// its symbols (tests/checked/CMakeLists.txt), so that the checked DLL's
// reports can name its frames by module and export alone. Its functions
// stay in source order: the first lies below every export.
#include <new>

namespace {
char* volatile kept;

// Below every export of the image: its frames name no export.
__attribute__((noinline)) void ReleaseUnexported(void* block) { operator delete(block); }
}  // namespace

extern "C" __declspec(dllexport) __attribute__((noinline)) void StrippedReleaseTwice(void* block) {
    operator delete(block);
    operator delete(block);
}

extern "C" __declspec(dllexport)
    __attribute__((noinline)) void StrippedReleaseUnnamed(void* block) {
    ReleaseUnexported(block);
    ReleaseUnexported(block);
}

extern "C" __declspec(dllexport) __attribute__((noinline)) void StrippedKeep() {
    kept = static_cast<char*>(operator new(40));
}

extern "C" __declspec(dllexport)
    __attribute__((noinline)) void StrippedWriteAt(char* block, int offset) {
    block[offset] = 1;
}
