// The mod-30 wheel: multiples q*m of a sieving prime q >= 7 with m divisible
// by 3 or 5 are already gone with 3 and 5, so only m coprime to 30 are
// crossed off, 8 of every 30 instead of 15. Wheel index k names m mod 30.
// The bucket and far primes use it in blocks too large for the wheels below,
// which skip the multipliers divisible by 7 (and 11) as well: each multiple
// they skip is a bucket item saved.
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

// The wheels of the bucket and far primes: multipliers coprime to 210 (48 of
// every 210) and to 2310 (480 of every 2310). 7, 11 and 13 are always in the
// pre-sieve.
struct coprime_step {
  uint8_t distance;
  uint16_t index;
};

template <uint32_t M, uint32_t N>
struct coprime_wheel {
  static constexpr uint32_t modulus = M, size = N;
  uint16_t residue[N];
  uint8_t gap[N];        // bits from class k to the next, per unit of q
  uint16_t after[N];     // the class after k
  coprime_step next[M];  // for m mod M: to the next multiplier coprime to M
  uint32_t max_gap;      // the largest gap
};

template <uint32_t M, uint32_t N>
constexpr coprime_wheel<M, N> make_coprime_wheel() {
  auto coprime = [](uint32_t r) {
    return r % 2 && r % 3 && r % 5 && r % 7 && (M < 2310 || r % 11);
  };
  coprime_wheel<M, N> t{};
  uint32_t n = 0;
  for (uint32_t r = 1; r < M; r++)
    if (coprime(r)) t.residue[n++] = (uint16_t)r;
  for (uint32_t k = 0; k < N; k++) {
    t.gap[k] = (uint8_t)(((k + 1 < N ? t.residue[k + 1] : M + 1) - t.residue[k]) / 2);
    t.after[k] = (uint16_t)((k + 1) % N);
    t.max_gap = t.gap[k] > t.max_gap ? t.gap[k] : t.max_gap;
  }
  for (uint32_t r = 0, k = 0; r < M; r++) {
    uint32_t d = 0;
    while (!coprime((r + d) % M)) d++;
    while (k < N && t.residue[k] < r) k++;  // the first residue at or after r, else 0
    t.next[r] = {(uint8_t)d, (uint16_t)(k < N ? k : 0)};
  }
  return t;
}

constexpr auto wheel210 = make_coprime_wheel<210, 48>();
constexpr auto wheel2310 = make_coprime_wheel<2310, 480>();
