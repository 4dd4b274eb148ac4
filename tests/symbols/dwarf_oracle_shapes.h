// dwarf_oracle_shapes.h - types with members defined in the class body, for
// the DWARF oracle program: their code is compiled where they are used.
#ifndef KORVANE_TEST_DWARF_ORACLE_SHAPES_H
#define KORVANE_TEST_DWARF_ORACLE_SHAPES_H

#include <string>
#include <vector>

namespace oracle::shapes {

class Shape {
public:
    explicit Shape(int side) : side_(side) {}
    virtual ~Shape() {}
    virtual int Area() const { return side_ * side_; }
    int Side() const { return side_; }

protected:
    int side_;
};

class Rectangle : public Shape {
public:
    Rectangle(int side, int other) : Shape(side), other_(other) {}
    int Area() const override { return side_ * other_; }

private:
    int other_;
};

template <typename T>
struct Box {
    T value;
    T Twice() const { return value + value; }
    static Box Make(T v) { return Box{v}; }
};

inline std::string Label(int n) { return std::string("shape ") + std::to_string(n); }

}  // namespace oracle::shapes

#endif
