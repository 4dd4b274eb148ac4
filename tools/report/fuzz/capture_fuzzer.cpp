// libFuzzer target over the capture parser and the JSON writer, built
// natively with clang's sanitizers (run_fuzzer.sh). Each input is read as a
// saved capture, whole and in two pieces, and as live messages split at
// zero bytes; the JSON of each must be valid, and the pieces must give what
// the whole gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "report/capture_diff.h"
#include "report/capture_json.h"
#include "report/capture_parser.h"

namespace {
using namespace korvane::report;

void Require(bool condition) {
    if (!condition) std::abort();
}

std::string CheckedJson(const Capture& capture) {
    std::string json = CaptureToJson(capture);
    Require(nlohmann::json::accept(json));
    return json;
}

void DiffFirstAndLast(const Capture& capture) {
    const Snapshot* first = FirstAllocationSnapshot(capture);
    const Snapshot* last = LastAllocationSnapshot(capture);
    Require((first == nullptr) == (last == nullptr));
    if (first != nullptr) FormatDiff(DiffSnapshots(capture, *first, capture, *last));
}

void AsLiveMessages(std::string_view text) {
    CaptureParser parser("fuzz");
    int64_t time = 0;
    while (!text.empty()) {
        size_t end = text.find('\0');
        std::string_view message = text.substr(0, end);
        uint32_t pid = message.empty() ? 0 : static_cast<unsigned char>(message[0]) % 3;
        parser.AddMessage(message, time++, pid);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    CheckedJson(parser.Collected());
    CheckedJson(parser.Finish());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Capture whole = ParseCapture(text, std::string(text.substr(0, 16)));
    std::string json = CheckedJson(whole);
    DiffFirstAndLast(whole);

    size_t split = size == 0 ? 0 : data[0] % (size + 1);
    CaptureParser parser(std::string(text.substr(0, 16)));
    parser.AddText(text.substr(0, split));
    parser.AddText(text.substr(split));
    Require(CaptureToJson(parser.Finish()) == json);

    AsLiveMessages(text);
    return 0;
}
