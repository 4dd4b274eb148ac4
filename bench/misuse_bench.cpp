// korvane-misuse-bench: the checked DLL's misuse reports, a loop of 1,000
// identical double deletes at one place. By default the first is written
// in full (it opens the symbol session) and the other 999 are left out;
// with KORVANE_REPORT_ALL=1 (a second run of this program) every one is
// written in full. The debugger output is taken by a vectored handler, so
// the figures are the library's own work and not Wine's OutputDebugStringA
// (about 45 us a line here without a debugger). The handler still costs an
// exception dispatch a message, measured alone and taken out of the full
// report's figure, whose goal is the library's own work.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "measure.h"

using korvane::bench::Now;
using korvane::bench::ticksPerSecond;

namespace {

constexpr int kMisuses = 1000;
constexpr DWORD kDebugPrint = 0x40010006;  // DBG_PRINTEXCEPTION_C
volatile LONG outputMessages = 0;

LONG CALLBACK SwallowDebugOutput(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode != kDebugPrint) return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&outputMessages);
    return EXCEPTION_CONTINUE_EXECUTION;
}

__attribute__((noinline)) void Release(void* block) {
    operator delete(block);
    __asm__ volatile("");
}

// Distinct places: one function each, so each report's innermost frame is
// an address that no report resolved before.
constexpr int kPlaces = 64;

template <int N>
__attribute__((noinline)) void ReleaseAt(void* block) {
    operator delete(block);
    __asm__ volatile("" ::"r"(N));
}

template <int... N>
void ReleaseAtEach(void* block, std::integer_sequence<int, N...>) {
    (ReleaseAt<N>(block), ...);
}

// Seconds a report at a new place costs, over kPlaces of them after the
// first of their own (the session is open by then).
double NewPlaceSeconds(LONG* messages) {
    void* block = operator new(56);
    Release(block);
    void* handler = AddVectoredExceptionHandler(1, SwallowDebugOutput);
    outputMessages = 0;
    ReleaseAt<-1>(block);
    const double start = Now();
    ReleaseAtEach(block, std::make_integer_sequence<int, kPlaces>{});
    const double t = (Now() - start) / kPlaces;
    *messages = outputMessages;
    RemoveVectoredExceptionHandler(handler);
    return t;
}

// Seconds of the first misuse, then of the other 999; and the messages.
void Measure(double* first, double* rest, LONG* messages) {
    void* block = operator new(48);
    Release(block);
    void* handler = AddVectoredExceptionHandler(1, SwallowDebugOutput);
    double start = Now();
    Release(block);
    *first = Now() - start;
    start = Now();
    for (int i = 1; i < kMisuses; ++i) Release(block);
    *rest = Now() - start;
    *messages = outputMessages;
    RemoveVectoredExceptionHandler(handler);
}

// Seconds a message costs through the swallowing handler alone (Wine
// raises an exception for each), from 2,000 plain messages.
double MessageSeconds() {
    void* handler = AddVectoredExceptionHandler(1, SwallowDebugOutput);
    const double start = Now();
    for (int i = 0; i < 2000; ++i)
        OutputDebugStringA("    Z:\\work\\app\\src\\parser.cpp(120): parse_header\n");
    const double t = (Now() - start) / 2000;
    RemoveVectoredExceptionHandler(handler);
    return t;
}

// This program again, with KORVANE_REPORT_ALL=1; its one line of figures.
bool RunEveryReport(char* output, DWORD room) {
    SetEnvironmentVariableA("KORVANE_REPORT_ALL", "1");
    const bool ran = korvane::bench::RunSelf("--child", output, room);
    SetEnvironmentVariableA("KORVANE_REPORT_ALL", nullptr);
    return ran;
}

}  // namespace

int main(int argc, char** argv) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    ticksPerSecond = static_cast<double>(frequency.QuadPart);
    double first = 0, rest = 0;
    LONG messages = 0;
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        Measure(&first, &rest, &messages);
        std::printf("%.6f %.6f %ld %.9f\n", first, rest, static_cast<long>(messages),
                    MessageSeconds());
        return 0;
    }
    Measure(&first, &rest, &messages);
    const double leftOutUs = rest / (kMisuses - 1) * 1e6;
    LONG placeMessages = 0;
    const double newPlaceMs = NewPlaceSeconds(&placeMessages) * 1e3;
    char output[256];
    double allFirst = -1, allRest = -1, messageSeconds = 0;
    long allMessages = -1;
    if (RunEveryReport(output, sizeof output))
        std::sscanf(output, "%lf %lf %ld %lf", &allFirst, &allRest, &allMessages, &messageSeconds);
    const double rawMs = allRest / (kMisuses - 1) * 1e3;
    // Each full report's lines, taken out at what a message alone costs.
    const double linesPerReport = allMessages > 0 ? static_cast<double>(allMessages) / kMisuses : 0;
    const double fullMs = rawMs - linesPerReport * messageSeconds * 1e3;
    std::printf(
        "korvane-misuse-bench: 1,000 identical double deletes at one place, the output swallowed "
        "(under Wine)\n");
    std::printf("%-52s %10.2f  (%ld messages in all)\n",
                "the first report (opens the symbol session), ms", first * 1e3,
                static_cast<long>(messages));
    std::printf("%-52s %10.2f\n", "a report left out (the other 999), us", leftOutUs);
    std::printf("%-52s %10.3f  (%ld messages in all)\n",
                "KORVANE_REPORT_ALL=1: a full report after the first, ms", rawMs, allMessages);
    std::printf("%-52s %10.2f\n", "  one message through the swallowing handler, us",
                messageSeconds * 1e6);
    std::printf("%-52s %10.3f\n", "  the same report less its messages' output, ms", fullMs);
    std::printf("%-52s %10.3f  (%ld messages in all)\n",
                "a full report at a new place (64 places), ms", newPlaceMs,
                static_cast<long>(placeMessages));
    const bool leftOutMet = leftOutUs <= 10.0;
    const bool fullMet = allRest >= 0 && fullMs <= 2.0 && newPlaceMs <= 2.0;
    std::printf(
        "\nGoals: a report left out at most 10 us: %s; a full report after the first at most 2 ms: "
        "%s\n",
        leftOutMet ? "met" : "NOT met", fullMet ? "met" : "NOT met");
    return leftOutMet && fullMet ? 0 : 1;
}
