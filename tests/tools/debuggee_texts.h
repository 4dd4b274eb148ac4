// debuggee_texts.h - texts that the monitor's test debuggee sends and the
// tests expect, where writing them out would hide what they are.
#ifndef KORVANE_TEST_DEBUGGEE_TEXTS_H
#define KORVANE_TEST_DEBUGGEE_TEXTS_H

#include <string>

namespace korvane::test {

// `length` characters cycling through the digits and letters, with a line
// end every 80: no two neighbouring 64 KiB stretches look alike.
inline std::string LongText(size_t length) {
    static const char kCycle[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i)
        text.push_back(i % 80 == 79 ? '\n' : kCycle[(i + i / 997) % (sizeof kCycle - 1)]);
    return text;
}

// Message `index` (from 1) of the burst mode.
inline std::string BurstMessage(int index) { return "message " + std::to_string(index) + "\n"; }

}  // namespace korvane::test

#endif
