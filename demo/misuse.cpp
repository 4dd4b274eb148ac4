// misuse.cpp - korvane-demo-misuse: one deliberate mistake, to show what the
// checked Korvane.dll reports. It is built beside the checked DLL:
//
//     cd build/bin/checked && wine ./korvane-monitor.exe ./korvane-demo-misuse.exe
//
// (or `make demo-misuse`). The release DLL does not check: there the second
// release would put the block on its free list twice, silently.
#include "Korvane.h"

struct Particle {
    float x, y, dx, dy;
    int life;
};

// A plain function, so that the report's stack shows it by name.
static __attribute__((noinline)) void Retire(Particle* particle) {
    delete particle;  // misuse: the release
}

int main() {
    DebugTraceMMgr("demo-misuse: a particle retired twice\n");
    Particle* spark = new Particle{0.0f, 0.0f, 1.0f, 0.5f, 60};
    Retire(spark);
    Retire(spark);  // misuse: the second retirement
    return 0;
}
