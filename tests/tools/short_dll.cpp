// kv_short.dll: exports one of the two functions that
// korvane-missing-entry imports from it, which therefore cannot start.
extern "C" __declspec(dllexport) int kv_present_function(int value) { return value + 1; }
