// dynamic_checks.h - how the dynamic client reports: the first failed check
// names the exit code and is described on stderr; later ones are ignored.
#ifndef KORVANE_DYNAMIC_CHECKS_H
#define KORVANE_DYNAMIC_CHECKS_H

#include <stdio.h>

namespace dynamic_client {

inline int firstFailure = 0;

inline bool Check(bool condition, int number, const char* what) {
    if (!condition && firstFailure == 0) {
        firstFailure = number;
        fprintf(stderr, "check %d failed: %s\n", number, what);
    }
    return condition;
}

inline bool Failed() { return firstFailure != 0; }

}  // namespace dynamic_client

#endif
