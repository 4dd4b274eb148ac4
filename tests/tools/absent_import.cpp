// korvane-absent-import: imports kv_absent.dll, which is not beside it
// (tests/tools/CMakeLists.txt builds it elsewhere), and so never starts.
#include <cstdio>

extern "C" __declspec(dllimport) int kv_absent_function(int value);

int main() {
    std::printf("started %d\n", kv_absent_function(1));
    return 0;
}
