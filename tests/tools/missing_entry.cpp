// korvane-missing-entry: imports kv_missing_function from kv_short.dll,
// which does not export it (its import library says it does).
#include <cstdio>

extern "C" __declspec(dllimport) int kv_present_function(int value);
extern "C" __declspec(dllimport) int kv_missing_function(int value);

int main() {
    std::printf("started %d\n", kv_present_function(1) + kv_missing_function(2));
    return 0;
}
