// dwarf_module.cpp - a DLL built with DWARF 5, which the tests load whole
// and as a copy whose debug sections they damage; also built from a
// relative path, with the unit's folder ".".
extern "C" __declspec(dllexport) __attribute__((noinline)) int DwarfModuleFunction(int n) {
    int total = 0;
    for (int i = 0; i < n; ++i) total += i * n;
    return total;
}
