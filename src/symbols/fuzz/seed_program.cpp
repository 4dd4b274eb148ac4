// seed_program.cpp - a small image for the fuzzer's seeds: namespaces, a type's
// members, a template, a lambda and an inlined call, linked without a
// run-time library so that its DWARF is only its own.
namespace outer {
namespace {
struct Shape {
    virtual int Area(int k) const;
    int side;
};
int Shape::Area(int k) const { return side * side * k; }
}  // namespace
template <typename T>
T Twice(T v) {
    return v + v;
}
struct Holder {
    static int Sum(int a, int b);
    inline int Get() const { return value * 3; }
    int value;
};
int Holder::Sum(int a, int b) { return Twice(a) + b; }
}  // namespace outer
static int Local(int x) {
    auto lambda = [x](int y) { return x * y; };
    return lambda(x + 1);
}
extern "C" int Entry() {
    outer::Shape s;
    s.side = 3;
    outer::Holder h{4};
    return s.Area(2) + outer::Holder::Sum(1, 2) + h.Get() + Local(5) + outer::Twice(2.0) > 0;
}
