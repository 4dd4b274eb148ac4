// address_space.h - what the process's address space shows of the pool.
#ifndef KORVANE_TEST_ADDRESS_SPACE_H
#define KORVANE_TEST_ADDRESS_SPACE_H

#include <stdint.h>

namespace korvane::test {

constexpr uint32_t kPoolReservationBytes = 0x18000000;

// Start of the reservation that holds `address`, or null for free space.
void* ReservationBase(const void* address);
// Total size of that reservation (all its regions), 0 for free space.
uint32_t ReservationSize(const void* address);
// Bytes of that reservation that are committed.
uint32_t CommittedBytesOfReservation(const void* address);
// True when `address` lies in a 384 MiB reservation: Korvane's pool.
bool InPoolReservation(const void* address);
// How many 384 MiB reservations the process holds.
int CountPoolReservations();
// Reserves address space until no free range of `bytes` is left; returns
// how many reservations it made. ReleaseAllReservations gives them back.
int ExhaustAddressSpace(uint32_t bytes);
void ReleaseAllReservations();

}  // namespace korvane::test

#endif
