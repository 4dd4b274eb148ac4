// A child whose frames another process resolves (process_frames_test.cpp):
// it prints a return address of its own with the line of its call and the
// file it is in, the address of a system function, its image base and its
// file, then waits on its input until it is ended.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

namespace child {

__attribute__((noinline)) uintptr_t ReturnAddress() {
    __asm__ volatile("");
    return reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

int callLine;

__attribute__((noinline)) uintptr_t KnownCall() {
    callLine = __LINE__; const uintptr_t at = ReturnAddress();
    __asm__ volatile("");
    return at;
}

}  // namespace child

int main() {
    const uintptr_t at = child::KnownCall();
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const void* sleep = reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "Sleep"));
    printf("%08X %d %08X %08X %s\n%s\n", static_cast<unsigned>(at), child::callLine,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(sleep)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr))), __FILE__, path);
    fflush(stdout);
    getchar();
    return 0;
}
