// The mod-30 wheel: multiples q*m of a sieving prime q >= 7 with m divisible
// by 3 or 5 are already gone with 3 and 5, so only m coprime to 30 are
// crossed off, 8 of every 30 instead of 15. Wheel index k names m mod 30.
// The bucket and far primes use it in blocks too large for the mod-210 wheel
// below, which skips the multipliers divisible by 7 as well (7 is always in
// the pre-sieve where such primes sieve): each multiple they skip is a bucket
// item saved.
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

// The mod-210 wheel of the bucket and far primes: multipliers coprime to 210,
// 48 of every 210.
constexpr uint32_t big_wheel_size = 48;
struct big_wheel_tables {
  uint8_t residue[big_wheel_size];
  uint8_t gap[big_wheel_size];    // bits from class k to the next, per unit of q
  uint8_t after[big_wheel_size];  // the class after k
  wheel_step next[210];           // for m mod 210: to the next multiplier coprime to 210
};
constexpr big_wheel_tables big_wheel = [] {
  big_wheel_tables t{};
  uint32_t n = 0;
  for (uint32_t r = 1; r < 210; r++)
    if (r % 2 && r % 3 && r % 5 && r % 7) t.residue[n++] = (uint8_t)r;
  for (uint32_t k = 0; k < big_wheel_size; k++) {
    t.gap[k] = (uint8_t)(((k + 1 < big_wheel_size ? t.residue[k + 1] : 211u) - t.residue[k]) / 2);
    t.after[k] = (uint8_t)((k + 1) % big_wheel_size);
  }
  for (uint32_t r = 0; r < 210; r++) {
    uint32_t d = 0;
    while ((r + d) % 2 == 0 || (r + d) % 3 == 0 || (r + d) % 5 == 0 || (r + d) % 7 == 0) d++;
    uint32_t k = 0;
    while (t.residue[k] != (r + d) % 210) k++;
    t.next[r] = {(uint8_t)d, (uint8_t)k};
  }
  return t;
}();
