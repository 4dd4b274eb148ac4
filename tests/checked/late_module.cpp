// late_module.dll - loaded by leak_client after its first allocation, so
// after the leak report's symbol session was opened; leaks one block from
// its own function (check_leak_client.sh reads the line marked "// leak:").
#include <cstring>

extern "C" __declspec(dllexport) __attribute__((noinline)) char* LeakFromLateModule() {
    char* text = new char[12];  // leak: late
    std::strcpy(text, "late");
    return text;
}
