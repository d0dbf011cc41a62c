// Where a sieving prime's multiples start in a block: shared by every
// cross-off method.
#include "sieve/range_sieve.h"

namespace {

// n / q, several times cheaper than a 64-bit division where it can be.
uint64_t quotient(uint64_t n, uint32_t q) {
  if (n < (1ull << 32)) return (uint32_t)n / q;
  if (q < (1u << 20)) return n / q;
  // A quotient from doubles is off by at most one for q >= 2^20 and n < 2^63;
  // below 2^63 the signed conversions are one instruction each.
  int64_t guess = (int64_t)((double)(int64_t)n / (double)q);
  const int64_t r = (int64_t)n - guess * (int64_t)q;
  if (r < 0) guess--;
  if (r >= (int64_t)q) guess++;
  return (uint64_t)guess;
}

// The least m with q*m >= max(q*q, from).
uint64_t least_multiplier(uint32_t q, uint64_t from) {
  if ((uint64_t)q * q >= from) return q;
  uint64_t m = quotient(from, q);
  if (m * q < from) m++;
  return m;
}

}  // namespace

uint64_t first_crossing(uint32_t q, uint64_t bs) {
  uint64_t m = least_multiplier(q, bs);
  m += (7 - m % 6) % 6;
  return (q * m - bs) / 2;
}

wheel_multiple wheel_multiplier(uint32_t q, uint64_t from) {
  const uint64_t m = least_multiplier(q, from);
  const wheel_step step = wheel_next[m % 30];
  return {m + step.distance, step.index};
}

wheel_position wheel_first(uint32_t q, uint64_t bs) {
  const wheel_multiple w = wheel_multiplier(q, bs);
  return {(q * w.m - bs) / 2, w.index};
}

namespace {

template <typename Wheel>
wheel_position coprime_first(const Wheel &wheel, uint32_t q, uint64_t bs) {
  const uint64_t m = least_multiplier(q, bs);
  const coprime_step step = wheel.next[m % Wheel::modulus];
  return {(q * (m + step.distance) - bs) / 2, step.index};
}

}  // namespace

wheel_position wheel210_first(uint32_t q, uint64_t bs) { return coprime_first(wheel210, q, bs); }
wheel_position wheel2310_first(uint32_t q, uint64_t bs) { return coprime_first(wheel2310, q, bs); }
