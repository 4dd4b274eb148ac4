// korvane-report-debuggee: registers blocks with Korvane's tracker from
// known call sites and writes labelled allocation reports, for the tests of
// the monitor's --json, --html and --diff.
//   growth A B   "report_debuggee: before" + report with A bytes at the
//                first site; then B more bytes at the second site,
//                "report_debuggee: after" + report; exits 0
//   crash        one labelled report, then writes through a null pointer
//   long         a report whose table lines for two long source paths are
//                cut at 1,023 characters, between two short ones
//   negative     a report with sizes of 2^31 bytes and more: negative figures
//   wait         one labelled report, then "report_debuggee: waiting" and up
//                to 30 s of sleep, for a test to end it from outside
// Blocks are only registered, never allocated: the tracker keeps the sizes
// it is given.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "Korvane.h"
#include "report_sites.h"

namespace {
char blocks[8];

void LabelledReport(const char* label) {
    DebugTraceMMgr("%s\n", label);
    DumpMemoryStats();
}

int Growth(unsigned first, unsigned second) {
    report_sites::RegisterAtFirstSite(first, &blocks[0]);
    LabelledReport("report_debuggee: before");
    report_sites::RegisterAtSecondSite(second, &blocks[1]);
    LabelledReport("report_debuggee: after");
    return 0;
}

__attribute__((noinline)) void WriteThroughNull(volatile int* target) { *target = 1; }

int Crash() {
    report_sites::RegisterAtFirstSite(100, &blocks[0]);
    LabelledReport("report_debuggee: before the crash");
    DebugTraceMMgr("report_debuggee: crashing\n");
    WriteThroughNull(nullptr);
    return 0;
}

int Long() {
    report_sites::RegisterAtFirstSite(300, &blocks[0]);
    report_sites::RegisterFromLongPath(123456789, &blocks[1]);
    report_sites::RegisterFromLongerPath(23456789, &blocks[2]);
    report_sites::RegisterAtSecondSite(5, &blocks[3]);
    LabelledReport("report_debuggee: long paths");
    return 0;
}

int Negative() {
    report_sites::RegisterAtFirstSite(0xC0000000u, &blocks[0]);
    report_sites::RegisterAtSecondSite(0x80000000u, &blocks[1]);
    report_sites::RegisterAtSecondSite(16, &blocks[2]);
    LabelledReport("report_debuggee: huge sizes");
    return 0;
}
int Wait() {
    report_sites::RegisterAtFirstSite(100, &blocks[0]);
    LabelledReport("report_debuggee: before the wait");
    DebugTraceMMgr("report_debuggee: waiting\n");
    for (int i = 0; i < 300; ++i) Sleep(100);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "growth" && argc > 3)
        return Growth(std::strtoul(argv[2], nullptr, 0), std::strtoul(argv[3], nullptr, 0));
    if (mode == "crash") return Crash();
    if (mode == "long") return Long();
    if (mode == "negative") return Negative();
    if (mode == "wait") return Wait();
    return 100;
}
