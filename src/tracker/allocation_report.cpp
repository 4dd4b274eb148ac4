// allocation_report.cpp - DumpMemoryStats.
#include "tracker/allocation_report.h"

#include "Korvane.h"
#include "module/debug_trace.h"
#include "module/platform.h"
#include "module/report_forms.h"
#include "symbols/frame_forms.h"
#include "tracker/address_map.h"

namespace korvane::tracker {

bool bTabSeparatedReport = true;

namespace {

using CallSiteMap = AddressMap<CallSiteStats>;

constexpr uint32_t kLargestClassCharged = 4096;
constexpr uint32_t kHeapOverhead = 16;

struct Estimates {
    uint32_t nPow2;
    uint32_t nSizeClass;
};

void FormatLine(char* buffer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    os::FormatBoundedCLocale(buffer, forms::kTableLineBytes, format, arguments);
    va_end(arguments);
}

// One pass over the registry, with the lock held. False when a call site
// could not be given a node.
bool GroupByCallSite(const AllocRegistry& registry, CallSiteMap& sites, Estimates& estimates) {
    bool complete = true;
    registry.ForEach([&](const AllocRegistry::Node& node) {
        const uint32_t site = node.value.nBlamed, size = node.value.nSize;
        CallSiteStats* stats = sites.ValueFor(site, CallSiteStats{site, 0, 0, 0});
        if (stats == nullptr) {
            complete = false;
            return;
        }
        if (static_cast<int32_t>(size) > stats->nMaxBlock)
            stats->nMaxBlock = static_cast<int32_t>(size);
        stats->nTotal = static_cast<int32_t>(static_cast<uint32_t>(stats->nTotal) + size);
        stats->nBlocks += 1;
        stats->nCallSite = site;
        estimates.nPow2 += Pow2Charge(size);
        estimates.nSizeClass += SizeClassCharge(size);
    });
    return complete;
}

CallSiteStats* CopyOut(const CallSiteMap& sites) {
    auto* records = static_cast<CallSiteStats*>(
        OperatorMemory::AllocateArray(sites.Size() * sizeof(CallSiteStats)));
    if (records == nullptr) return nullptr;
    uint32_t i = 0;
    sites.ForEach([&](const CallSiteMap::Node& node) { records[i++] = node.value; });
    return records;
}

// The report names the line of the call instruction (frame_forms.h).
void ResolveCallSite(uint32_t site, CSymString& file, int& line) {
    const unsigned long callInstruction = frames::LookUpAddress(site, frames::kReturnFrame);
    GetSymEngine().GetSymbol(callInstruction, nullptr, &file, &line, nullptr);
}

void WriteTable(const CallSiteStats* records, uint32_t count, bool tabSeparated,
                const Estimates& estimates) {
    if (tabSeparated) os::DebugOutput(forms::kTableHeader);
    char line[forms::kTableLineBytes];
    uint32_t runningTotal = 0;
    for (uint32_t i = 0; i < count; ++i) {
        CSymString file;
        int fileLine = 0;
        ResolveCallSite(records[i].nCallSite, file, fileLine);
        FormatLine(line, tabSeparated ? forms::kTabRow : forms::kProseRow, file.szText, fileLine,
                   records[i].nMaxBlock, records[i].nBlocks, records[i].nTotal,
                   static_cast<int32_t>(runningTotal));
        os::DebugOutput(line);
        runningTotal += static_cast<uint32_t>(records[i].nTotal);
    }
    trace::LibraryTrace(forms::kAllocated, static_cast<int32_t>(runningTotal));
    trace::LibraryTrace(forms::kPow2Estimate, static_cast<int32_t>(estimates.nPow2));
    trace::LibraryTrace(forms::kSizeClassEstimate, static_cast<int32_t>(estimates.nSizeClass));
}

// One merge pass with stride w from `source` into `target`: the runs at
// i, i + 2w, ... and at i + w, i + 3w, ... merge into i, i + w, ...; the
// first run's head goes first only when strictly larger.
void MergePass(CallSiteStats* const* source, CallSiteStats** target, uint32_t n, uint32_t w) {
    if (2 * w > n)
        for (uint32_t p = n - w; p < n; ++p) target[p] = source[p];
    const uint32_t runs = w < n - w ? w : n - w;
    for (uint32_t i = 0; i < runs; ++i) {
        uint32_t a = i, b = i + w, t = i;
        while (a < n && b < n) {
            if (source[a]->nTotal > source[b]->nTotal) {
                target[t] = source[a];
                a += 2 * w;
            } else {
                target[t] = source[b];
                b += 2 * w;
            }
            t += w;
        }
        for (; a < n; a += 2 * w, t += w) target[t] = source[a];
        for (; b < n; b += 2 * w, t += w) target[t] = source[b];
    }
}

}  // namespace

uint32_t Pow2Charge(uint32_t size) {
    // 0 is served like 1; sizes above 2^31 would need 2^32, which the
    // 32-bit estimate holds as 0.
    if (size <= 4) return 4;
    const uint32_t bits = 32 - __builtin_clz(size - 1);
    return bits >= 32 ? 0 : 1u << bits;
}

// Sizes compare as signed values here, as everywhere in the report: one of
// 2^31 or more counts as negative and is charged the smallest class.
uint32_t SizeClassCharge(uint32_t size) {
    const int32_t signedSize = static_cast<int32_t>(size);
    if (signedSize > static_cast<int32_t>(kLargestClassCharged)) return size + kHeapOverhead;
    uint32_t c = 0;
    while (nDumbAllocBlockSizes[c] < signedSize) ++c;
    return static_cast<uint32_t>(nDumbAllocBlockSizes[c]);
}

bool SortByTotal(CallSiteStats* records, uint32_t n) {
    if (n < 2) return true;
    auto** order =
        static_cast<CallSiteStats**>(OperatorMemory::AllocateArray(n * sizeof(CallSiteStats*)));
    auto** scratch =
        static_cast<CallSiteStats**>(OperatorMemory::AllocateArray(n * sizeof(CallSiteStats*)));
    auto* sorted =
        static_cast<CallSiteStats*>(OperatorMemory::AllocateArray(n * sizeof(CallSiteStats)));
    const bool ready = order && scratch && sorted;
    if (ready) {
        for (uint32_t i = 0; i < n; ++i) order[i] = &records[i];
        uint32_t w = 1;
        while (2 * w < n) w *= 2;
        CallSiteStats** source = order;
        for (; w >= 1; w /= 2) {
            CallSiteStats** target = source == order ? scratch : order;
            MergePass(source, target, n, w);
            source = target;  // the array written last holds the order so far
        }
        for (uint32_t i = 0; i < n; ++i) sorted[i] = *source[i];
        for (uint32_t i = 0; i < n; ++i) records[i] = sorted[i];
    }
    if (sorted) OperatorMemory::ReleaseArray(sorted);
    if (scratch) OperatorMemory::ReleaseArray(scratch);
    if (order) OperatorMemory::ReleaseArray(order);
    return ready;
}

void ReportAllocations(TrackerState& state, bool tabSeparated) {
    if (!ClaimRegistry(state)) return;
    CallSiteMap sites;
    Estimates estimates = {0, 0};
    const bool grouped =
        sites.Construct(kMapSizeHint) && GroupByCallSite(*state.pRegistry, sites, estimates);
    LeaveTracker(state.trackerLock);

    CallSiteStats* records = grouped ? CopyOut(sites) : nullptr;
    if (records != nullptr && SortByTotal(records, sites.Size()))
        WriteTable(records, sites.Size(), tabSeparated, estimates);
    if (records != nullptr) OperatorMemory::ReleaseArray(records);
    sites.Destroy();
    EndClaim(state);
}

}  // namespace korvane::tracker

void DumpMemoryStats() {
    korvane::tracker::ReportAllocations(korvane::tracker::ProcessTracker(),
                                        korvane::tracker::bTabSeparatedReport);
    DumpMemoryBlockUtilization();
}
