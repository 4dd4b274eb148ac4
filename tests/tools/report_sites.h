// report_sites.h - call sites for the report debuggee: each registers a
// block with Korvane's tracker from a line of its own, in files with short
// and very long paths (report_long_sites.cpp sets those with #line).
#ifndef KORVANE_TEST_REPORT_SITES_H
#define KORVANE_TEST_REPORT_SITES_H

namespace report_sites {

// The allocation wrapper each site calls: the tracker blames the frame that
// called the function calling DebugRegister.
void Track(unsigned size, void* block);

void RegisterAtFirstSite(unsigned size, void* block);
void RegisterAtSecondSite(unsigned size, void* block);
// From a source path of about 1,000 characters: its table line, with large
// figures, overruns the report's 1,023 characters.
void RegisterFromLongPath(unsigned size, void* block);
// From a source path longer than 1,023 characters.
void RegisterFromLongerPath(unsigned size, void* block);

}  // namespace report_sites

#endif
