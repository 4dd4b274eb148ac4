// call_sites.cpp - built without optimisation (see CMakeLists.txt), so that
// the compiler keeps ten thousand separate calls instead of merging their
// identical tails into one.
#include "call_sites.h"

#include "Korvane.h"

namespace korvane::bench {

namespace {

// The tracker blames the wrapper's caller: the case that called it.
__attribute__((noinline)) void RegisterBlock(uint32_t size, void* block) {
    DebugRegister(size, block);
}

}  // namespace

// Case labels 10000 + n, written with a leading 1 so that no label is an
// octal literal, less 10000.
#define KORVANE_SITE(n) \
    case 1##n - 10000:  \
        RegisterBlock(size, block); \
        break;
#define KORVANE_SITES10(n) KORVANE_SITE(n##0) KORVANE_SITE(n##1) KORVANE_SITE(n##2) \
    KORVANE_SITE(n##3) KORVANE_SITE(n##4) KORVANE_SITE(n##5) KORVANE_SITE(n##6) \
    KORVANE_SITE(n##7) KORVANE_SITE(n##8) KORVANE_SITE(n##9)
#define KORVANE_SITES100(n) KORVANE_SITES10(n##0) KORVANE_SITES10(n##1) KORVANE_SITES10(n##2) \
    KORVANE_SITES10(n##3) KORVANE_SITES10(n##4) KORVANE_SITES10(n##5) KORVANE_SITES10(n##6) \
    KORVANE_SITES10(n##7) KORVANE_SITES10(n##8) KORVANE_SITES10(n##9)
#define KORVANE_SITES1000(n) KORVANE_SITES100(n##0) KORVANE_SITES100(n##1) \
    KORVANE_SITES100(n##2) KORVANE_SITES100(n##3) KORVANE_SITES100(n##4) \
    KORVANE_SITES100(n##5) KORVANE_SITES100(n##6) KORVANE_SITES100(n##7) \
    KORVANE_SITES100(n##8) KORVANE_SITES100(n##9)

void RegisterAtSite(int site, uint32_t size, void* block) {
    switch (site) {
        KORVANE_SITES1000(0) KORVANE_SITES1000(1) KORVANE_SITES1000(2) KORVANE_SITES1000(3)
        KORVANE_SITES1000(4) KORVANE_SITES1000(5) KORVANE_SITES1000(6) KORVANE_SITES1000(7)
        KORVANE_SITES1000(8) KORVANE_SITES1000(9)
    }
}

}  // namespace korvane::bench
