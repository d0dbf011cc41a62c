// Where a sieving prime's multiples start in a block: shared by every
// cross-off method.
#include <algorithm>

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

// For primes with q*q < x < 2^62 and q >= 2^15, a quotient x / q in doubles
// is off by at most one either way: the remainder puts it right. Without
// branches, so that the loops around it run in vector lanes.
inline int64_t remainder_of(int64_t x, double xd, int64_t p) {
  int64_t r = x - (int64_t)(xd / (double)p) * p;
  r += r < 0 ? p : 0;
  r -= r >= p ? p : 0;
  return r;
}

// Whether each prime has an odd multiple in [from, to), from odd.
template <typename Flag>
inline void mark_with_multiple(const uint32_t *q, uint32_t count, uint64_t from, uint64_t to,
                               Flag *keep) {
  const double x = (double)(int64_t)from;
  const int64_t span = (int64_t)(to - from);
  for (uint32_t i = 0; i < count; i++) {
    const int64_t p = q[i];
    const int64_t r = remainder_of((int64_t)from, x, p);
    int64_t d = r == 0 ? 0 : p - r;
    d += d & 1 ? p : 0;  // from + d even: the next multiple is odd
    keep[i] = (Flag)(d < span);
  }
}

__attribute__((target("avx512f,avx512dq,avx512vl"))) void mark_wide(const uint32_t *q,
                                                                   uint32_t count, uint64_t from,
                                                                   uint64_t to, int64_t *keep) {
  mark_with_multiple(q, count, from, to, keep);
}

inline void multipliers(const uint32_t *q, uint32_t count, uint64_t from, uint64_t *m) {
  const int64_t x = (int64_t)from - 1;
  const double xd = (double)x;
  for (uint32_t i = 0; i < count; i++) {
    const int64_t p = q[i];
    int64_t g = (int64_t)(xd / (double)p);
    const int64_t r = x - g * p;
    g -= r < 0 ? 1 : 0;
    g += r >= p ? 1 : 0;
    m[i] = (uint64_t)(g + 1);
  }
}

__attribute__((target("avx512f,avx512dq,avx512vl"))) void multipliers_wide(const uint32_t *q,
                                                                          uint32_t count,
                                                                          uint64_t from,
                                                                          uint64_t *m) {
  multipliers(q, count, from, m);
}

bool has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return has;
}

}  // namespace

void least_multipliers(const uint32_t *q, uint32_t count, uint64_t from, uint64_t *m) {
  if (has_avx512())
    multipliers_wide(q, count, from, m);
  else
    multipliers(q, count, from, m);
}

uint32_t keep_with_multiple_below(uint32_t *q, uint32_t count, uint64_t from, uint64_t to) {
  constexpr uint32_t batch = 1024;
  int64_t keep[batch];
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; i += batch) {
    const uint32_t n = std::min(batch, count - i);
    if (has_avx512())
      mark_wide(q + i, n, from, to, keep);
    else
      mark_with_multiple(q + i, n, from, to, keep);
    for (uint32_t k = 0; k < n; k++) {
      q[kept] = q[i + k];
      kept += (uint32_t)keep[k];
    }
  }
  return kept;
}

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
