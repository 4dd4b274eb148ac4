/*
 * Folds groups that print alike into the first of them, found through a map from printed key to
 * group index. The keys point at frame vectors inside the report, so `groups` must not grow,
 * shrink or be reordered until the first pass ends. Repeats are only marked in that pass; the kept
 * groups are then moved out, sorted and renumbered.
 */
#include "report/leak_groups.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace korvane::report {

namespace {
// What a group prints apart from its figures.
using PrintedKey = std::tuple<uint32_t, bool, const std::vector<LeakFrame>*>;

bool FramesBefore(const std::vector<LeakFrame>& a, const std::vector<LeakFrame>& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](const LeakFrame& x, const LeakFrame& y) {
            return std::tie(x.file, x.line, x.function, x.module, x.offset, x.address) <
                   std::tie(y.file, y.line, y.function, y.module, y.offset, y.address);
        });
}

// Compares the frames themselves, not their pointers, so equal stacks held in two vectors give one
// key.
struct KeyBefore {
    bool operator()(const PrintedKey& a, const PrintedKey& b) const {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
        return FramesBefore(*std::get<2>(a), *std::get<2>(b));
    }
};

// `into` keeps its own frames, since a key in `seen` points at them.
void Join(LeakGroup& into, LeakGroup& from) {
    if (from.firstNumber < into.firstNumber) {
        into.firstNumber = from.firstNumber;
        into.data = std::move(from.data);
    }
    into.lastNumber = std::max(into.lastNumber, from.lastNumber);
    into.blocks += from.blocks;
    into.bytes += from.bytes;
}

bool LargerFirst(const LeakGroup& a, const LeakGroup& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    if (a.blocks != b.blocks) return a.blocks > b.blocks;
    return a.firstNumber < b.firstNumber;
}
}  // namespace

void MergeRepeatedGroups(LeakReport& report) {
    std::vector<LeakGroup>& groups = report.groups;
    std::map<PrintedKey, size_t, KeyBefore> seen;  // the kept group of each print
    std::vector<bool> joined(groups.size(), false);
    size_t joins = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        const LeakGroup& group = groups[i];
        // An existing entry is left as it is, so a third repeat joins the first group too.
        auto [at, fresh] = seen.emplace(PrintedKey{group.thread, group.walked, &group.frames}, i);
        if (fresh) continue;
        Join(groups[at->second], groups[i]);
        joined[i] = true;
        ++joins;
    }
    if (joins == 0) return;
    std::vector<LeakGroup> kept;
    kept.reserve(groups.size() - joins);
    for (size_t i = 0; i < groups.size(); ++i)
        if (!joined[i]) kept.push_back(std::move(groups[i]));
    std::stable_sort(kept.begin(), kept.end(), LargerFirst);
    for (size_t i = 0; i < kept.size(); ++i) kept[i].index = static_cast<uint32_t>(i + 1);
    groups = std::move(kept);
    // Capped so that a count of 2 with 3 joins ends at 0 and does not wrap around.
    if (report.callStacks)
        *report.callStacks -= std::min(*report.callStacks, static_cast<uint32_t>(joins));
}

}  // namespace korvane::report
