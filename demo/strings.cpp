// strings.cpp - an interned string table for entity names.
#include <stdio.h>
#include <string.h>

#include "korvane/tracked_alloc.h"
#include "world.h"

namespace demo {
namespace {
// Keeps one heap copy of each distinct text, so equal prefix and number give the same pointer
// until ReleaseNames frees them all.
char** names;
int nameCount, nameRoom;
}

const char* InternName(const char* prefix, int number) {
    char text[64];
    // Cuts the text to 63 characters; the cut form is what is compared and stored.
    snprintf(text, sizeof text, "%s-%d", prefix, number);
    for (int i = 0; i < nameCount; ++i)
        if (strcmp(names[i], text) == 0) return names[i];
    if (nameCount == nameRoom) {
        int room = nameRoom ? nameRoom * 2 : 16;
        char** grown = static_cast<char**>(TrackedNew(room * sizeof(char*)));  // report: string table
        if (names) memcpy(grown, names, nameCount * sizeof(char*));
        TrackedDelete(names);
        // Only the pointer array moves, so names returned earlier stay valid.
        names = grown;
        nameRoom = room;
    }
    char* copy = static_cast<char*>(TrackedNew(strlen(text) + 1));  // report: name text
    strcpy(copy, text);
    names[nameCount++] = copy;
    return copy;
}

void ReleaseNames() {
    for (int i = 0; i < nameCount; ++i) TrackedDelete(names[i]);
    TrackedDelete(names);
    names = nullptr;
    // With both at zero, the next InternName allocates a fresh 16-slot array.
    nameCount = nameRoom = 0;
}

int NameCount() { return nameCount; }

}  // namespace demo
