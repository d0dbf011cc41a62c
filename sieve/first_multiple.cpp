// Where a sieving prime's multiples start in a block: shared by every
// cross-off method.
#include "sieve/range_sieve.h"

namespace {

// n / q, several times cheaper than a 64-bit division where it can be.
uint64_t quotient(uint64_t n, uint32_t q) {
  if (n < (1ull << 32)) return (uint32_t)n / q;
  if (q < (1u << 20)) return n / q;
  // A quotient from doubles is off by at most one for q >= 2^20 and n < 2^63.
  uint64_t guess = (uint64_t)((double)n / (double)q);
  const int64_t r = (int64_t)(n - guess * q);
  if (r < 0) guess--;
  if (r >= (int64_t)q) guess++;
  return guess;
}

}  // namespace

uint64_t first_crossing(uint32_t q, uint64_t bs) {
  const uint64_t square = (uint64_t)q * q;
  if (square >= bs) return (square - bs) / 2;
  const uint64_t a = bs - quotient(bs, q) * q;
  if (a == 0) return 0;
  const uint64_t d = q - a;  // bs + d is the next multiple; it must be odd
  return (d & 1) ? (d + q) / 2 : d / 2;
}

uint64_t wheel_multiplier(uint32_t q, uint64_t from) {
  if ((uint64_t)q * q >= from) return q;
  uint64_t m = quotient(from, q);
  if (m * q < from) m++;
  return m + wheel_next[m % 30].distance;
}

wheel_position wheel_first(uint32_t q, uint64_t bs) {
  const uint64_t m = wheel_multiplier(q, bs);
  return {(q * m - bs) / 2, wheel_next[m % 30].index};
}
