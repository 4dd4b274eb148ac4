// First-request situations, each in a process of its own.
#include <gtest/gtest.h>

#include "support/child_process.h"

using korvane::test::RunChild;

TEST(FreshProcess, FirstRequestsRacingMakeOneReservationAndOneOwner) {
    for (int run = 0; run < 20; ++run) ASSERT_EQ(RunChild("pool_scenarios.exe", "race"), 0) << "run " << run;
}

TEST(FreshProcess, RefusedReservationIsReportedOnceAndTheHeapServes) {
    EXPECT_EQ(RunChild("pool_scenarios.exe", "refused"), 0);
}

TEST(FreshProcess, DisabledThreadStillBecomesTheOwner) {
    EXPECT_EQ(RunChild("pool_scenarios.exe", "disable-first"), 0);
}

TEST(FreshProcess, LargeFirstRequestMakesNobodyTheOwner) {
    EXPECT_EQ(RunChild("pool_scenarios.exe", "large-first"), 0);
}

TEST(FreshProcess, ExportedReportDescribesTheProcessPool) {
    EXPECT_EQ(RunChild("pool_scenarios.exe", "report"), 0);
}
