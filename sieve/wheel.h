// The mod-30 wheel: multiples q*m of a sieving prime q >= 7 with m divisible
// by 3 or 5 are already gone with 3 and 5, so only m coprime to 30 are
// crossed off, 8 of every 30 instead of 15. Wheel index k names m mod 30.
// The bucket primes use it: each multiple they skip is a bucket item saved.
#pragma once
#include <array>
#include <cstdint>

constexpr uint32_t wheel_residues[8] = {1, 7, 11, 13, 17, 19, 23, 29};
// Bits (of one per odd number) from multiplier class k to the next, per unit of q.
constexpr uint32_t wheel_gap[8] = {3, 2, 1, 2, 1, 2, 3, 1};

// For m mod 30: how far to the next multiplier coprime to 30, and the class of that one.
struct wheel_step {
  uint8_t distance, index;
};
constexpr std::array<wheel_step, 30> wheel_next = [] {
  std::array<wheel_step, 30> t{};
  for (uint32_t r = 0; r < 30; r++) {
    uint32_t d = 0;
    while ((r + d) % 2 == 0 || (r + d) % 3 == 0 || (r + d) % 5 == 0) d++;
    uint32_t k = 0;
    while (wheel_residues[k] != (r + d) % 30) k++;
    t[r] = {(uint8_t)d, (uint8_t)k};
  }
  return t;
}();

struct wheel_position {
  uint64_t bit;  // from the start the multiple was asked for
  uint32_t index;
};
