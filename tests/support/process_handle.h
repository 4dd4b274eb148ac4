// process_handle.h - whether a handle value still opens this process.
// A closed handle's value can be reused by the next object the process
// opens (a file, an event), so being a valid handle is not enough: it must
// still name this process.
#ifndef KORVANE_TEST_PROCESS_HANDLE_H
#define KORVANE_TEST_PROCESS_HANDLE_H

#include <windows.h>

namespace korvane::test {

inline bool OpensThisProcess(HANDLE handle) {
    return handle != nullptr && GetProcessId(handle) == GetCurrentProcessId();
}

}  // namespace korvane::test

#endif  // KORVANE_TEST_PROCESS_HANDLE_H
