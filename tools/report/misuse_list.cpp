/*
 * Walks the log once to rebuild each misuse report from its message and the indented lines after
 * it, then folds reports with the same kind and stack into counted places. Lines of several
 * processes may interleave, so one open report is kept per process. It ends at that process's next
 * "korvane: " line, at a line indented neither 4 nor 8, or with the log.
 */
#include "report/misuse_list.h"

#include <algorithm>
#include <map>

namespace korvane::report {

namespace {

// The message's kind: the checked DLL's kinds are named by their words
// before " of 0x" or " in the " ("write after delete in the block ...").
const char* const kKinds[] = {"double delete",  "invalid delete",     "write after delete",
                              "corrupted link", "write past the end", "mismatched release",
                              "double free",    "invalid free"};

// A write before a guarded block's start is counted with the overruns.
constexpr char kWriteBefore[] = "write before the start";

// The words must be followed by a space, so a message that is the words alone, or runs on into a
// longer word, does not match.
bool BeginsWithWords(const std::string& message, const std::string& words) {
    return message.compare(0, words.size(), words) == 0 && message.size() > words.size() &&
           message[words.size()] == ' ';
}

std::string KindOf(const std::string& message) {
    for (const char* kind : kKinds)
        if (BeginsWithWords(message, kind)) return kind;
    if (BeginsWithWords(message, kWriteBefore)) return "write past the end";
    return "";
}

std::string Trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(' ');
    size_t end = text.find_last_not_of(" \r\n");
    if (begin == std::string::npos || end < begin) return "";
    return text.substr(begin, end - begin + 1);
}

// Exactly `spaces` of them: a frame indented 8 is not also indented 4. The size test makes
// text[spaces] a real character.
bool Indented(const std::string& text, size_t spaces) {
    return text.size() > spaces && text.compare(0, spaces, std::string(spaces, ' ')) == 0 &&
           text[spaces] != ' ';
}

enum class Part { kStack, kAllocated, kReleased };

struct Open {
    MisusePlace place;
    Part part = Part::kStack;
};

}  // namespace

std::vector<MisusePlace> MisuseList(const Capture& capture) {
    std::vector<MisusePlace> reports;
    std::map<uint32_t, Open> open;  // by process
    auto close = [&](uint32_t pid) {
        auto it = open.find(pid);
        if (it == open.end()) return;
        reports.push_back(std::move(it->second.place));
        open.erase(it);
    };
    for (const LogEntry& entry : capture.log) {
        // Entries without a process number share the key 0.
        const uint32_t pid = entry.pid.value_or(0);
        const std::string& text = entry.text;
        if (text.rfind("korvane: ", 0) == 0) {
            // Closed before the kind is known, so a "korvane: " line that is no misuse also ends
            // the report.
            close(pid);
            std::string message = text.substr(9);
            while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
                message.pop_back();
            std::string kind = KindOf(message);
            if (kind.empty()) continue;
            Open report;
            report.place.kind = kind;
            report.place.count = 1;
            report.place.message = message;
            open[pid] = std::move(report);
            continue;
        }
        auto it = open.find(pid);
        if (it == open.end()) continue;
        Open& report = it->second;
        const std::string line = Trimmed(text);
        // The two headings are indented 4 like the offending stack's frames, so they must be
        // tested before that branch. They switch where the frames indented 8 are stored.
        if (Indented(text, 4) && line.rfind("allocated by ", 0) == 0) {
            report.part = Part::kAllocated;
        } else if (Indented(text, 4) && line.rfind("released by ", 0) == 0) {
            report.part = Part::kReleased;
        } else if (Indented(text, 4) && report.part == Part::kStack) {
            // A line in brackets is not kept as a frame; a report with nothing else has an empty
            // stack and is never folded.
            if (line[0] != '(') report.place.stack.push_back(line);
        } else if (Indented(text, 8) && report.part != Part::kStack) {
            if (line[0] != '(')
                (report.part == Part::kAllocated ? report.place.allocated : report.place.released)
                    .push_back(line);
        } else if (!Indented(text, 4) && !Indented(text, 8)) {
            close(pid);
        }
    }
    // Reports still open at the end follow in order of process number.
    for (auto& [pid, report] : open) reports.push_back(std::move(report.place));

    // One place per kind and printed stack; a report without a stack is a place of its own.
    std::vector<MisusePlace> places;
    std::map<std::pair<std::string, std::vector<std::string>>, size_t> known;
    std::vector<std::string> kinds;
    for (MisusePlace& report : reports) {
        if (std::find(kinds.begin(), kinds.end(), report.kind) == kinds.end())
            kinds.push_back(report.kind);
        if (!report.stack.empty()) {
            auto key = std::make_pair(report.kind, report.stack);
            auto found = known.find(key);
            if (found != known.end()) {
                // The first report's message and block story stay; a repeat adds only to the
                // count.
                ++places[found->second].count;
                continue;
            }
            // The size before the push below is the new place's index, which stays valid as
            // `places` grows.
            known.emplace(std::move(key), places.size());
        }
        places.push_back(std::move(report));
    }
    auto rank = [&](const std::string& kind) {
        return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin();
    };
    // Stable, so counts of 1, 3, 1 within a kind become 3, 1, 1 with the two ones in their earlier
    // order.
    std::stable_sort(places.begin(), places.end(), [&](const MisusePlace& a, const MisusePlace& b) {
        if (a.kind != b.kind) return rank(a.kind) < rank(b.kind);
        return a.count > b.count;
    });
    return places;
}

}  // namespace korvane::report
