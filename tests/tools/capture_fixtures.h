// capture_fixtures.h - the saved captures in tests/tools/fixtures/ (see the
// README there), read from the source tree, and how tests print the parsed
// figures.
#ifndef KORVANE_TEST_CAPTURE_FIXTURES_H
#define KORVANE_TEST_CAPTURE_FIXTURES_H

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace korvane::test {

// Under Wine the source tree's Unix path names the same folder on drive Z:.
inline std::string FixturePath(const std::string& name) {
    return std::string(KORVANE_CAPTURE_FIXTURES) + "/" + name;
}

inline std::string ReadFixture(const std::string& name) {
    std::ifstream file(FixturePath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A parsed figure as text: the number, or "-" when the capture had none.
template <typename T>
std::string Optional(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "-";
}

}  // namespace korvane::test

#endif
