// consumer - links the installed Korvane::Korvane and checks that its
// allocations are Korvane's: a freed pool block comes straight back.
#include <cstdio>
#include <string>

#include "Korvane.h"

int main() {
    void* first = operator new(40);
    operator delete(first);
    void* again = operator new(40);
    std::string text(100, 'k');  // the C++ library's allocations go the same way
    if (again != first || nDumbAllocBlockSizes[23] != 32768) {
        std::puts("consumer: allocations do not come from Korvane");
        return 1;
    }
    operator delete(again);
    std::puts("consumer: ok");
    return 0;
}
