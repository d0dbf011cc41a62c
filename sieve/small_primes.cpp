// Primes below a segment, crossed off segment by segment while the segment
// is in L1, each with an offset of its own in every sieving thread.
#include <array>
#include <utility>

#include "sieve/range_sieve.h"

namespace {

// bs / q, several times cheaper than a 64-bit division where it can be.
uint64_t quotient(uint64_t bs, uint32_t q) {
  if (bs < (1ull << 32)) return (uint32_t)bs / q;
  if (q < (1u << 20)) return bs / q;
  // A quotient from doubles is off by at most one for q >= 2^20 and bs < 2^63.
  uint64_t guess = (uint64_t)((double)bs / (double)q);
  const int64_t r = (int64_t)(bs - guess * q);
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

wheel_position wheel_first(uint32_t q, uint64_t bs) {
  const uint64_t square = (uint64_t)q * q;
  if (square >= bs) return {(square - bs) / 2, wheel_next[q % 30].index};
  uint64_t m = quotient(bs, q);
  if (m * q < bs) m++;
  const wheel_step s = wheel_next[m % 30];
  return {(q * (m + s.distance) - bs) / 2, s.index};
}

namespace {

// Eight multiples per round: 8q bits are q bytes, so with the phase o mod 8
// and q mod 8 fixed, every multiple of a round has a fixed byte and mask.
template <uint32_t phase, uint32_t r>
uint32_t cross_eight(uint8_t *seg, uint32_t o, uint32_t q, uint32_t bits) {
  constexpr auto c = [](uint32_t i) { return (phase + i * r) / 8; };
  constexpr auto m = [](uint32_t i) { return (uint8_t) ~(1u << ((phase + i * r) % 8)); };
  if (bits > o + 7 * q) {
    // A round may start at byte b while 8b + phase + 7q < bits.
    const size_t d = q / 8;
    uint8_t *p = seg + (o >> 3);
    uint8_t *const stop = seg + ((bits - phase - 7 * q + 7) >> 3);
    for (; p < stop; p += q) {
      p[c(0)] &= m(0);
      p[d + c(1)] &= m(1);
      p[2 * d + c(2)] &= m(2);
      p[3 * d + c(3)] &= m(3);
      p[4 * d + c(4)] &= m(4);
      p[5 * d + c(5)] &= m(5);
      p[6 * d + c(6)] &= m(6);
      p[7 * d + c(7)] &= m(7);
    }
    o = 8 * (uint32_t)(p - seg) + phase;
  }
  for (; o < bits; o += q) seg[o >> 3] &= (uint8_t) ~(1u << (o & 7));
  return o;
}

using cross_fn = uint32_t (*)(uint8_t *, uint32_t, uint32_t, uint32_t);

template <uint32_t... i>
constexpr std::array<cross_fn, 64> eight_table(std::integer_sequence<uint32_t, i...>) {
  return {&cross_eight<i / 8, i % 8>...};
}

constexpr std::array<cross_fn, 64> crossers = eight_table(std::make_integer_sequence<uint32_t, 64>{});

}  // namespace

void cross_few(local_prime *p, local_prime *end, uint32_t *region, uint32_t bits) {
  for (; p != end; p++) {
    uint32_t o = p->offset;
    const uint32_t q = p->q;
    for (; o < bits; o += q) region[o >> 5] &= ~(1u << (o & 31));
    p->offset = o - bits;
  }
}

void cross_small(std::vector<local_prime> &primes, uint32_t *segment, uint32_t bits) {
  local_prime *p = primes.data(), *end = p + primes.size();
  uint8_t *bytes = (uint8_t *)segment;
  // Eight a round pays off while a prime has many rounds in the segment.
  for (; p != end && p->q < bits / 64; p++)
    p->offset = crossers[(p->offset & 7) * 8 + (p->q & 7)](bytes, p->offset, p->q, bits) - bits;
  cross_few(p, end, segment, bits);
}

// The offset counts from the end of the previous block and is below q.
void skip_blocks(std::vector<local_prime> &primes, const block_skip &skip) {
  if (skip.blocks == 0) return;
  for (local_prime &p : primes) {
    const uint32_t g = gap_mod(skip, p.usual_gap, p.q);
    p.offset = p.offset >= g ? p.offset - g : p.offset + p.q - g;
  }
}
