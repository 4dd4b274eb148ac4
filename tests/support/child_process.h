// child_process.h - runs a program of the build in a fresh process.
#ifndef KORVANE_TEST_CHILD_PROCESS_H
#define KORVANE_TEST_CHILD_PROCESS_H

#include <string>

namespace korvane::test {

// Runs `program` (a file beside the running test) with `arguments` and
// returns its exit code; -1 when it could not be started.
int RunChild(const std::string& program, const std::string& arguments);

// A run with a time bound: the exit code when it ended in time; otherwise
// the child is ended, after a look at where its threads were.
struct BoundedRun {
    bool bEnded;
    int nExitCode;
    bool bWaitingInSleep;  // not ended: a thread's stack held a return into Sleep
};
BoundedRun RunChildWithin(const std::string& program, const std::string& arguments,
                          unsigned milliseconds);

}  // namespace korvane::test

#endif
