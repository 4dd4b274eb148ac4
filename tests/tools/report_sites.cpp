/*
 * Registers blocks through Track; noinline keeps it and the sites separate functions, since
 * inlining would shift the frame the tracker blames.
 */
#include "report_sites.h"

#include "Korvane.h"

namespace report_sites {

__attribute__((noinline)) void Track(unsigned size, void* block) { DebugRegister(size, block); }

__attribute__((noinline)) void RegisterAtFirstSite(unsigned size, void* block) {
    Track(size, block);
}

__attribute__((noinline)) void RegisterAtSecondSite(unsigned size, void* block) {
    Track(size, block);
}

}  // namespace report_sites
