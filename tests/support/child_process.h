// child_process.h - runs a program of the build in a fresh process.
#ifndef KORVANE_TEST_CHILD_PROCESS_H
#define KORVANE_TEST_CHILD_PROCESS_H

#include <string>

namespace korvane::test {

// Runs `program` (a file beside the running test) with `arguments` and
// returns its exit code; -1 when it could not be started.
int RunChild(const std::string& program, const std::string& arguments);

}  // namespace korvane::test

#endif
