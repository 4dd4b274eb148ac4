// kv_absent.dll: built away from the program that imports it, so that the
// program cannot start (the monitor's could-not-start line).
extern "C" __declspec(dllexport) int kv_absent_function(int value) { return value + 1; }
