// The process-wide engine's first opening and its cleanup at unload, each in
// a fresh process (symbol_scenarios.cpp says what each scenario checks).
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace {

class SymbolScenario : public testing::TestWithParam<const char*> {};

TEST_P(SymbolScenario, PassesInAFreshProcess) {
    EXPECT_EQ(korvane::test::RunChild("symbol_scenarios.exe", GetParam()), 0)
        << "the exit code is the number of the failed check";
}

INSTANTIATE_TEST_SUITE_P(Engine, SymbolScenario,
                         testing::Values("unload-after-call", "unload-without-call", "refused-open",
                                         "program-opened-first", "exit-keeps-session",
                                         "missing-dbghelp"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c)
                                 if (*c != '-') name += *c;
                             return name;
                         });

}  // namespace
