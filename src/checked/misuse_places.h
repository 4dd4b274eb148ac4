// misuse_places.h - the places already reported: a misuse whose kind and
// offending stack match an earlier report is counted, not written again.
//
// A place is known by three keys: the return addresses on the chain of
// frame records (frame_chain.h), compared first, so that a repeat costs
// loads and compares and neither the platform's stack walk (milliseconds
// under Wine) nor a lookup; the platform walk's return addresses; and the
// resolved frame lines (hashed), so that two walks that differ only in
// addresses that print the same are one place too. Each key holds the rule that suppressed the
// place, or none. The table is static and fixed: once full, every new
// place is written (nothing is lost, only no longer left out). Used only
// under the symbol handler's lock. A kind is a number: a new one needs
// nothing here.
#ifndef KORVANE_CHECKED_MISUSE_PLACES_H
#define KORVANE_CHECKED_MISUSE_PLACES_H

#include <stdint.h>

namespace korvane::pool::checked {

constexpr int kPlaceFrames = 24;  // the printed frames; more are not compared
constexpr int kNoRule = -1;

enum class PlaceKey : uint32_t { kChain, kAddresses, kLines };

struct MisusePlace {
    uint32_t nHash;  // 0: empty
    uint32_t nKind;
    PlaceKey eKey;
    uint32_t nFrames;
    uint32_t values[kPlaceFrames];  // addresses, or the lines' hashes
    int nRule;                      // the suppressing rule, or kNoRule
};

// The place with this key, or null.
MisusePlace* FindPlace(uint32_t kind, PlaceKey key, const uint32_t* values, int count);
// Adds it; false when the table is full.
bool AddPlace(uint32_t kind, PlaceKey key, const uint32_t* values, int count, int rule);

// A line's hash, as the lines' key holds it.
uint32_t HashLine(const char* text);

}  // namespace korvane::pool::checked

#endif  // KORVANE_CHECKED_MISUSE_PLACES_H
