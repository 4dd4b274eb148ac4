// First-request situations, each in a process of its own
// (pool_scenarios.cpp says what each scenario checks).
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace {

struct Scenario {
    const char* name;  // the test's name
    const char* mode;  // pool_scenarios.exe's argument
    int runs;          // a race is run again and again
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class FreshProcess : public testing::TestWithParam<Scenario> {};

TEST_P(FreshProcess, PassesInAProcessOfItsOwn) {
    const Scenario scenario = GetParam();
    for (int run = 0; run < scenario.runs; ++run)
        ASSERT_EQ(korvane::test::RunChild("pool_scenarios.exe", scenario.mode), 0)
            << "run " << run << "; pool_scenarios.exe names the failed check on stderr";
}

INSTANTIATE_TEST_SUITE_P(
    Pool, FreshProcess,
    testing::Values(Scenario{"FirstRequestsRacingMakeOneReservationAndOneOwner", "race", 20},
                    Scenario{"RefusedReservationIsReportedOnceAndTheHeapServes", "refused", 1},
                    Scenario{"DisabledThreadStillBecomesTheOwner", "disable-first", 1},
                    Scenario{"LargeFirstRequestMakesNobodyTheOwner", "large-first", 1},
                    Scenario{"ExportedReportDescribesTheProcessPool", "report", 1},
                    Scenario{"OwnersEndHandsThePoolToTheNextThreadWithItsBlocks", "owner-ends", 1}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
