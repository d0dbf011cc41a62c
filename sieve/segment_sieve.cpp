#include <cstdlib>

#include "driver/driver.h"
#include "sieve/sieve.h"

namespace {

struct wheel_entry {
  uint32_t q, pattern, step;  // pattern: bits 0, q, 2q, ... below 32; step: 32 mod q
};

constexpr wheel_entry wheel[wheel_prime_count] = {
    {3, 0x49249249, 2},   {5, 0x42108421, 2},   {7, 0x10204081, 4},  {11, 0x00400801, 10},
    {13, 0x04002001, 6},  {17, 0x00020001, 15}, {19, 0x00080001, 13}, {23, 0x00800001, 9},
    {29, 0x20000001, 3},  {31, 0x80000001, 1}};

// Bit index, from the odd start s, of the first odd multiple of q to clear.
// A range starting at or below q keeps q itself and begins at 3q.
uint32_t first_offset(uint32_t q, uint64_t s) {
  uint32_t a = (uint32_t)(s % q);
  uint32_t offset = a == 0 ? 0 : ((q - a) % 2 == 0 ? (q - a) / 2 : (2 * q - a) / 2);
  if (s <= q) offset += q;
  return offset;
}

void presieve_wheel(segment_sieve *sieve, uint32_t *bitmap, uint32_t words) {
  uint32_t *phase = sieve->offsets;
  for (uint32_t w = 0; w < words; w++) {
    uint32_t mask = 0;
    for (int i = 0; i < wheel_prime_count; i++)
      if (phase[i] < 32) mask |= wheel[i].pattern << phase[i];
    bitmap[w] = ~mask;
    for (int i = 0; i < wheel_prime_count; i++) {
      int32_t next = (int32_t)(phase[i] % wheel[i].q) - (int32_t)wheel[i].step;
      phase[i] = (uint32_t)(next < 0 ? next + (int32_t)wheel[i].q : next);
    }
  }
}

inline void clear_multiples(uint32_t *bitmap, uint32_t &o, uint32_t q, uint32_t bits) {
  for (; o < bits; o += q) bitmap[o >> 5] &= ~(1u << (o & 31));
}

}  // namespace

void segment_sieve_init(segment_sieve *sieve, uint64_t start, uint64_t end_bound, uint32_t limit) {
  if (start < 2) start = 2;
  sieve->position = start | 1;
  sieve->end = end_bound | 1;
  uint32_t top = limit > 31 ? limit : 31;
  uint32_t n = primes.count;
  while (n > 0 && primes.entries[n - 1] > top) n--;
  sieve->prime_count = n;
  sieve->active_count = wheel_prime_count;
  sieve->offsets = (uint32_t *)malloc((n > wheel_prime_count ? n : wheel_prime_count) * 4ull);
  if (sieve->offsets == nullptr) die_errno("malloc");
  for (int i = 0; i < wheel_prime_count; i++)
    sieve->offsets[i] = first_offset(wheel[i].q, sieve->position);
}

uint32_t segment_sieve_next(segment_sieve *sieve, uint32_t *bitmap, uint32_t capacity_words,
                            uint64_t *segment_start) {
  uint64_t s = sieve->position;
  uint32_t bits, words;
  if (sieve->end - s < 64ull * capacity_words) {
    bits = (uint32_t)((sieve->end - s) / 2);
    words = (bits + 31) / 32;
    sieve->position = sieve->end;
  } else {
    bits = 32 * capacity_words;
    words = capacity_words;
    sieve->position = s + 64ull * capacity_words;
  }
  presieve_wheel(sieve, bitmap, words);
  const uint32_t *q = primes.entries;
  uint32_t *offsets = sieve->offsets;
  for (uint32_t j = wheel_prime_count; j < sieve->active_count; j++) {
    uint32_t o = offsets[j];
    clear_multiples(bitmap, o, q[j], bits);
    offsets[j] = o - bits;
  }
  uint32_t j = sieve->active_count;
  for (; j < sieve->prime_count; j++) {
    if ((uint64_t)q[j] * q[j] >= sieve->position) break;
    uint32_t o = first_offset(q[j], s);
    clear_multiples(bitmap, o, q[j], bits);
    offsets[j] = o - bits;
  }
  sieve->active_count = j;
  if (words > 0 && bits % 32 != 0) bitmap[words - 1] &= (1u << (bits % 32)) - 1;
  *segment_start = s;
  return words;
}

void segment_sieve_free(segment_sieve *sieve) {
  free(sieve->offsets);
  sieve->offsets = nullptr;
}
