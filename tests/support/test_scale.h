// test_scale.h - one knob that turns the bounded stress tests into soaks:
// KORVANE_TEST_SCALE=N multiplies their run lengths by N (default 1, the
// scale CI runs).
#ifndef KORVANE_TEST_SCALE_H
#define KORVANE_TEST_SCALE_H

#include <cstdlib>

namespace korvane::test {

inline unsigned Scale() {
    const char* text = std::getenv("KORVANE_TEST_SCALE");
    unsigned value = text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 1;
    return value == 0 ? 1 : value;
}

}  // namespace korvane::test

#endif
