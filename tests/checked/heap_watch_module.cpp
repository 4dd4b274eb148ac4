// heap_watch_module.dll - loaded by heap_watch_client after start-up: its
// malloc is watched from its load on.
#include <stdlib.h>

extern "C" __declspec(dllexport) __attribute__((noinline)) void* MallocFromLateModule() {
    return malloc(56);  // watch: late
}
