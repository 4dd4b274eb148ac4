// clang turns byte loops into calls of memcpy and memset; without a C
// run-time the client supplies both. (clang leaves a function's own loop
// alone when the function has the idiom's name.)
#include <stddef.h>

extern "C" void* memcpy(void* target, const void* source, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(target);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i) to[i] = from[i];
    return target;
}

extern "C" void* memset(void* target, int value, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(target);
    for (size_t i = 0; i < count; ++i) to[i] = static_cast<unsigned char>(value);
    return target;
}
