// korvane-report-bench: how fast korvane-monitor's capture parser reads a
// long capture, and how large its JSON and page get. The capture is
// synthetic: 200 allocation reports of 5,000 call sites each, in the tab
// form with its closing lines and a pool report of 40 chunks, as a long
// run's --out file would hold them. It is also written to the file named
// by the first argument, for the page's own bench.
//   korvane-report-bench [CAPTURE_FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "report/capture_json.h"
#include "report/capture_parser.h"
#include "report/page/html_page.h"

namespace {
constexpr int kReports = 200;
constexpr int kSites = 5000;
constexpr int kChunks = 40;
constexpr int kRuns = 3;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void AppendReport(std::string& text, int report) {
    char line[256];
    std::snprintf(line, sizeof line, "bench: frame %d\n", report * 100);
    text += line;
    text += "FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore\n";
    int before = 0;
    for (int i = 0; i < kSites; ++i) {
        int total = (kSites - i) * 16 + report;  // sorted, largest first, and growing
        std::snprintf(line, sizeof line,
                      "Z:\\work\\game\\src\\module%d\\file%d.cpp\t%d\t%d\t%d\t%d\t%d\n", i % 97, i,
                      (i * 7) % 900 + 1, (i % 64 + 1) * 8, i % 13 + 1, total, before);
        text += line;
        before += total;
    }
    std::snprintf(line, sizeof line,
                  "allocated %d bytes\npow2 allocator has used %d bytes\n"
                  "smart ass allocator has used %d bytes\nmemory blocks utilisation stats:\n",
                  before, before + before / 4, before + before / 8);
    text += line;
    for (int c = 0; c < kChunks; ++c) {
        std::snprintf(
            line, sizeof line,
            "chunk = %d; size = %d; allocated = 65536, free = 1000; utilisation = 98.4741, "
            "fragmentation = 0.0976562\n",
            c, 8 << (c % 12));
        text += line;
    }
    text +=
        "Total allocated = 2621440, free = 40000, utilisation = 98.4741, fragmentation = "
        "0.0406901\nTotal bytes in used pages = 2621440\n";
}

std::string SyntheticCapture() {
    std::string text;
    text.reserve(static_cast<size_t>(kReports) * kSites * 64);
    for (int report = 0; report < kReports; ++report) AppendReport(text, report);
    return text;
}

void WriteFile(const char* path, const std::string& text) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::printf("cannot write %s\n", path);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::printf("capture written to %s\n", path);
}

double Megabytes(size_t bytes) { return static_cast<double>(bytes) / 1e6; }
}  // namespace

int main(int argc, char** argv) {
    std::string text = SyntheticCapture();
    std::printf("synthetic capture: %d reports x %d call sites, %.1f MB\n", kReports, kSites,
                Megabytes(text.size()));
    if (argc > 1) WriteFile(argv[1], text);

    double best = 1e9;
    korvane::report::Capture capture;
    for (int run = 0; run < kRuns; ++run) {
        Clock::time_point start = Clock::now();
        capture = korvane::report::ParseCapture(text, "synthetic");
        best = std::min(best, Seconds(start));
    }
    size_t sites = 0;
    for (const auto& snapshot : capture.snapshots) sites += snapshot.sites.size();
    std::printf(
        "parse: %.0f MB/s (best of %d: %.3f s; %zu snapshots, %zu sites; goal >= 100 MB/s)\n",
        Megabytes(text.size()) / best, kRuns, best, capture.snapshots.size(), sites);

    // The parser in 1 MiB pieces, as the monitor reads a file.
    Clock::time_point start = Clock::now();
    korvane::report::CaptureParser parser("synthetic");
    for (size_t at = 0; at < text.size(); at += 1u << 20)
        parser.AddText(std::string_view(text).substr(at, 1u << 20));
    parser.Finish();
    std::printf("parse in 1 MiB pieces: %.0f MB/s\n", Megabytes(text.size()) / Seconds(start));

    start = Clock::now();
    std::string json = korvane::report::CaptureToJson(capture);
    double jsonSeconds = Seconds(start);
    std::printf("JSON: %.1f MB, written in %.3f s\n", Megabytes(json.size()), jsonSeconds);

    start = Clock::now();
    std::string page = korvane::report::RenderHtmlPage(json, "synthetic");
    double pageSeconds = Seconds(start);
    std::printf("page: %.1f MB, rendered in %.3f s\n", Megabytes(page.size()), pageSeconds);
    return 0;
}
