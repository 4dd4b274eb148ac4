// call_sites.h - ten thousand distinct call sites of one registration
// wrapper, for the tracker's new-site and report costs.
#ifndef KORVANE_BENCH_CALL_SITES_H
#define KORVANE_BENCH_CALL_SITES_H

#include <stdint.h>

namespace korvane::bench {

constexpr int kCallSites = 10000;

// Registers `block` through the wrapper from call site `site` (0 to 9,999);
// each site is a call instruction of its own, so each is blamed apart.
void RegisterAtSite(int site, uint32_t size, void* block);

}  // namespace korvane::bench

#endif
