// loader_misuse_module.dll - releases a pool block twice from its DllMain,
// inside the module loader, where the checked DLL must not take a stack.
#include <windows.h>

namespace {

int* volatile block;  // so that the pair of calls stays a pair

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        block = new int(7);
        delete block;
        delete block;
    }
    return TRUE;
}
