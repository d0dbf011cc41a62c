// Primes with an offset of their own in each sieving thread: those below a
// segment are crossed off segment by segment while the segment is in L1, the
// medium ones (up to the bucket bound) over the whole block.
#include "sieve/range_sieve.h"

uint64_t first_crossing(uint32_t q, uint64_t bs) {
  const uint64_t square = (uint64_t)q * q;
  if (square >= bs) return (square - bs) / 2;
  uint64_t a;
  if (bs < (1ull << 32)) {
    a = (uint32_t)bs % q;
  } else if (q < (1u << 20)) {
    a = bs % q;
  } else {
    // A quotient from doubles is off by at most one for q >= 2^20 and bs < 2^63,
    // and much cheaper than a 64-bit division.
    const uint64_t guess = (uint64_t)((double)bs / (double)q);
    int64_t r = (int64_t)(bs - guess * q);
    if (r < 0) r += q;
    if (r >= (int64_t)q) r -= q;
    a = (uint64_t)r;
  }
  if (a == 0) return 0;
  const uint64_t d = q - a;  // bs + d is the next multiple; it must be odd
  return (d & 1) ? (d + q) / 2 : d / 2;
}

void cross_small(std::vector<local_prime> &primes, uint32_t *segment, uint32_t bits) {
  for (local_prime &p : primes) {
    uint32_t o = p.offset;
    const uint32_t q = p.q;
    // Four at a time while all four land inside.
    if (bits > 3 * q) {
      for (const uint32_t stop = bits - 3 * q; o < stop; o += 4 * q) {
        segment[o >> 5] &= ~(1u << (o & 31));
        segment[(o + q) >> 5] &= ~(1u << ((o + q) & 31));
        segment[(o + 2 * q) >> 5] &= ~(1u << ((o + 2 * q) & 31));
        segment[(o + 3 * q) >> 5] &= ~(1u << ((o + 3 * q) & 31));
      }
    }
    for (; o < bits; o += q) segment[o >> 5] &= ~(1u << (o & 31));
    p.offset = o - bits;
  }
}

void cross_medium(std::vector<local_prime> &primes, uint32_t *block, uint32_t bits) {
  for (local_prime &p : primes) {
    uint32_t o = p.offset;
    for (; o < bits; o += p.q) block[o >> 5] &= ~(1u << (o & 31));
    p.offset = o - bits;
  }
}

// The offset counts from the end of this block and is below q; the next block
// of the thread starts `gap` (mod q) bits later.
void skip_to_next_block(std::vector<local_prime> &primes) {
  for (local_prime &p : primes) p.offset = p.offset >= p.gap ? p.offset - p.gap : p.offset + p.q - p.gap;
}
