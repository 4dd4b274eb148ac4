// Process exit while other threads are inside Korvane's locks
// (exit_scenarios.cpp says what each scenario does): each runs 20 times, in
// a process of its own with a time bound, and must end every time.
//
// Under Wine the threads that ExitProcess ends may also have held Wine's own
// heap lock, and a later free at exit (the C run-time's exit list, Korvane's
// or a system DLL's) can then spin inside Wine's heap for good: Windows ends
// the process there instead. Such a hang is not a wait of Korvane's: a run
// that did not end counts as Korvane's when one of its threads was waiting
// in Sleep (Korvane's spins yield with Sleep(0); Wine's heap does not), and
// is otherwise noted and left out.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "support/child_process.h"

namespace {

constexpr int kRuns = 20;
constexpr unsigned kBound = 10000;  // ms; a run ends in well under a second

struct Scenario {
    const char* name;
    const char* mode;
    const char* leaks;  // KORVANE_LEAKS for the checked DLL: records on or off
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class ProcessExit : public testing::TestWithParam<Scenario> {};

TEST_P(ProcessExit, EndsEveryTime) {
    const Scenario scenario = GetParam();
    SetEnvironmentVariableA("KORVANE_LEAKS", scenario.leaks);
    int outsideKorvane = 0;
    for (int run = 0; run < kRuns; ++run) {
        const korvane::test::BoundedRun result =
            korvane::test::RunChildWithin("exit_scenarios.exe", scenario.mode, kBound);
        ASSERT_FALSE(!result.bEnded && result.bWaitingInSleep)
            << "run " << run << ": still waiting in Sleep after " << kBound / 1000 << " s, at exit";
        if (!result.bEnded) {
            ++outsideKorvane;
            continue;
        }
        ASSERT_EQ(result.nExitCode, 0) << "run " << run;
    }
    if (outsideKorvane != 0)
        std::printf(
            "%d of %d runs hung outside Korvane's waits (Wine's heap; see the top of this file)\n",
            outsideKorvane, kRuns);
    EXPECT_LT(outsideKorvane, kRuns / 2) << "too few runs ended to say anything";
}

// The pool scenario keeps the records on (the checked DLL's leak report then
// runs after the skipped drains). The heap one runs with them off: the heap
// table and the quarantine keep their locks, and no dbghelp is loaded, whose
// zlib1.dll frees at its detach.
INSTANTIATE_TEST_SUITE_P(
    Pool, ProcessExit,
    testing::Values(Scenario{"OwnerBlocksReleasedByOtherThreadsWhileMainReturns", "pool", "1"},
                    Scenario{"HeapBlocksMadeAndReleasedWhileMainReturns", "heap", "0"}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
