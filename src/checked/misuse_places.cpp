// misuse_places.cpp - see misuse_places.h.
#include "checked/misuse_places.h"

namespace korvane::pool::checked {
namespace {

constexpr uint32_t kPlaces = 1024;  // a power of two; filled to three quarters at most
// 768 of the 1,024 slots: the empty ones left over are what ends each probe loop below.
constexpr uint32_t kMostPlaces = kPlaces / 4 * 3;

MisusePlace places[kPlaces];
uint32_t placeCount;

uint32_t HashOf(uint32_t kind, PlaceKey key, const uint32_t* values, int count) {
    uint32_t hash = 0x811C9DC5u ^ (kind * 0x9E3779B1u) ^ static_cast<uint32_t>(key);
    for (int i = 0; i < count; ++i) hash = (hash ^ values[i]) * 0x01000193u;
    // Multiplication carries only upwards, so the high bits are folded into the low ten that pick
    // the slot.
    hash ^= hash >> 15;
    // 0 marks an empty slot, so a hash of 0 is stored and sought as 1.
    return hash != 0 ? hash : 1;
}

bool Holds(const MisusePlace& place, uint32_t hash, uint32_t kind, PlaceKey key,
           const uint32_t* values, int count) {
    // The hash only rejects quickly; equality rests on the kind, key, count and each value.
    if (place.nHash != hash || place.nKind != kind || place.eKey != key ||
        place.nFrames != static_cast<uint32_t>(count))
        return false;
    for (int i = 0; i < count; ++i)
        if (place.values[i] != values[i]) return false;
    return true;
}

// Find and add both cut the count here, before hashing: stacks of 30 and 40 values with the same
// first 24 are one place.
int Compared(int count) { return count < kPlaceFrames ? count : kPlaceFrames; }

}  // namespace

MisusePlace* FindPlace(uint32_t kind, PlaceKey key, const uint32_t* values, int count) {
    count = Compared(count);
    const uint32_t hash = HashOf(kind, key, values, count);
    // Linear probing, wrapping from slot 1023 to 0; stopping at an empty slot is right because no
    // entry is ever removed.
    for (uint32_t i = hash & (kPlaces - 1); places[i].nHash != 0; i = (i + 1) & (kPlaces - 1))
        if (Holds(places[i], hash, kind, key, values, count)) return &places[i];
    return nullptr;
}

// Does not look for an equal entry: a duplicate would use up a second slot, so callers try
// FindPlace first.
bool AddPlace(uint32_t kind, PlaceKey key, const uint32_t* values, int count, int rule) {
    if (placeCount == kMostPlaces) return false;
    count = Compared(count);
    const uint32_t hash = HashOf(kind, key, values, count);
    uint32_t i = hash & (kPlaces - 1);
    while (places[i].nHash != 0) i = (i + 1) & (kPlaces - 1);
    MisusePlace& place = places[i];
    place.nHash = hash;
    place.nKind = kind;
    place.eKey = key;
    place.nFrames = static_cast<uint32_t>(count);
    for (int j = 0; j < count; ++j) place.values[j] = values[j];
    place.nRule = rule;
    ++placeCount;
    return true;
}

uint32_t HashLine(const char* text) {
    uint32_t hash = 0x811C9DC5u;
    for (; *text != '\0'; ++text) hash = (hash ^ static_cast<uint8_t>(*text)) * 0x01000193u;
    return hash;
}

}  // namespace korvane::pool::checked
