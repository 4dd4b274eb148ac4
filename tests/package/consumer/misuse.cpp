// consumer_misuse - links the installed Korvane::Checked and releases one
// block twice: under the installed korvane-monitor, the checked DLL beside
// it reports the second release (check_package.sh looks for the report and
// for the line marked "report: release").
#include "Korvane.h"

namespace {

struct Particle {
    float x, y, dx, dy;
    int life;
};

__attribute__((noinline)) void Retire(Particle* particle) {
    delete particle;  // report: release
}

}  // namespace

int main() {
    Particle* spark = new Particle{0.0f, 0.0f, 1.0f, 0.5f, 60};
    Retire(spark);
    Retire(spark);
    return 0;
}
