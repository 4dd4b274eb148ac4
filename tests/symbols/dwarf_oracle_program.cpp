// dwarf_oracle_program.cpp - a program that is only read, never run: the
// DWARF reader and dbghelp both resolve its code (dwarf_reader_test.cpp). It
// is built twice, as DWARF 4 and as DWARF 5, with the same code. Its shapes:
// namespaces (nested, anonymous), members in and out of the class body,
// constructors, virtual and static members, operators, templates, lambdas,
// inlined calls, a C function and code that the optimiser splits.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dwarf_oracle_shapes.h"

namespace oracle {

namespace {
int Hidden(int x) {
    int total = 0;
    for (int i = 0; i < x; ++i) total += i * x;
    return total;
}
}  // namespace

struct Counter {
    Counter() : count(0) {}
    ~Counter() { printf("%d\n", count); }
    Counter& operator+=(int n) {
        count += n;
        return *this;
    }
    bool operator<(const Counter& other) const { return count < other.count; }
    static int Instances();
    void Add(const std::string& text);
    int count;
};

int Counter::Instances() { return 1; }

void Counter::Add(const std::string& text) {
    for (char c : text)
        if (c != ' ') count += c;
}

namespace nested::deeper {
template <typename T>
T Largest(const std::vector<T>& values) {
    T best = values.empty() ? T() : values[0];
    for (const T& v : values) best = std::max(best, v);
    return best;
}

__attribute__((noinline)) int Sorted(std::vector<int>& values) {
    std::sort(values.begin(), values.end(), [](int a, int b) { return a > b; });
    return values.empty() ? 0 : values.front();
}
}  // namespace nested::deeper

__attribute__((noinline)) int Rare(int n) {
    if (__builtin_expect(n > 1000, 0)) {
        std::string message = "rare " + std::to_string(n);
        puts(message.c_str());
        return static_cast<int>(message.size());
    }
    return n + 1;
}

}  // namespace oracle

extern "C" __attribute__((noinline)) int oracle_c_function(int a, int b) { return a * 31 + b; }

int main(int argc, char** argv) {
    using namespace oracle;
    Counter counter;
    counter += argc;
    counter.Add(argc > 1 ? argv[1] : "default text");
    std::vector<int> values;
    for (int i = 0; i < argc + 5; ++i) values.push_back(Hidden(i) ^ i);
    std::map<std::string, int> names;
    names[shapes::Label(argc)] = nested::deeper::Sorted(values);
    std::unique_ptr<shapes::Shape> shape(argc > 2 ? new shapes::Rectangle(argc, 3)
                                                  : new shapes::Shape(argc));
    auto box = shapes::Box<double>::Make(argc * 0.5);
    const int largest = nested::deeper::Largest(values) + Counter::Instances();
    auto scaled = [&](int k) { return shape->Area() * k + static_cast<int>(box.Twice()); };
    printf("%d %d %d %d %zu\n", scaled(largest), Rare(argc), oracle_c_function(argc, counter.count),
           shape->Side(), names.size());
    return counter < Counter() ? 1 : 0;
}
