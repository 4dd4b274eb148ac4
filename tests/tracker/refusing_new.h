// refusing_new.h - the allocation operators of the reliability test program.
//
// The program links the library's code (not the DLL), so the tracker's maps
// and the report's temporary storage come from these operators. They count
// the blocks outstanding, so a run can show that nothing was lost, and can
// be armed to refuse (return null, as the library's own operators do when
// the heap fails): the Nth request from now on, alone or with every request
// after it. Only arm them around a library call: the test framework itself
// expects its allocations to succeed.
#ifndef KORVANE_TEST_REFUSING_NEW_H
#define KORVANE_TEST_REFUSING_NEW_H

#include <stdint.h>

namespace refusing_new {

enum class Refusal { Once, FromThenOn };

// Restarts the request count; 0 counts without refusing.
void Arm(uint32_t nth, Refusal mode = Refusal::Once);
void Disarm();
uint32_t Requests();  // requests since the last Arm
uint32_t Refused();   // of those, how many were refused
// Blocks handed out and not yet given back, by the whole program.
int64_t Outstanding();

}  // namespace refusing_new

#endif  // KORVANE_TEST_REFUSING_NEW_H
