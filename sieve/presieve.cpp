// Patterns of the smallest primes in the wheel layout: multiples of 3 and 5
// are not in it at all, and each pattern holds whole periods of a group of
// primes from number 0, so byte u of any range reads byte u mod length.
#include <cstring>

#include "sieve/range_sieve.h"

namespace {

// Groups of consecutive primes; a pattern is used while all its primes sieve.
constexpr uint32_t groups[][3] = {{7, 11, 13}, {17, 19}, {23, 29}, {31, 37},
                                  {41, 43},    {47, 53}, {59, 61}};
constexpr int group_count = sizeof groups / sizeof groups[0];

uint32_t product(const uint32_t *g) {
  uint32_t p = 1;
  for (int i = 0; i < 3 && g[i] != 0; i++) p *= g[i];
  return p;
}

uint32_t largest(const uint32_t *g) {
  uint32_t m = 0;
  for (int i = 0; i < 3 && g[i] != 0; i++) m = g[i];
  return m;
}

// 30 * product numbers are a whole number of periods of every prime of the group.
void build_pattern(std::vector<uint8_t> &bytes, const uint32_t *g) {
  const uint32_t length = product(g);
  bytes.assign(length, 0);
  for (uint32_t u = 0; u < length; u++)
    for (uint32_t k = 0; k < 8; k++) {
      const uint64_t n = 30ull * u + wheel_residues[k];
      bool divisible = false;
      for (int i = 0; i < 3 && g[i] != 0; i++) divisible |= n % g[i] == 0;
      if (!divisible) bytes[u] |= (uint8_t)(1u << k);
    }
}

}  // namespace

void presieve_build(presieve_patterns *p, uint32_t top) {
  p->count = 0;
  p->largest = 5;
  for (int g = 0; g < group_count && largest(groups[g]) <= std::max<uint32_t>(top, 31); g++) {
    build_pattern(p->bytes[p->count], groups[g]);
    p->length[p->count] = product(groups[g]);
    p->count++;
    p->largest = largest(groups[g]);
  }
}

void presieve_fill(const presieve_patterns *p, uint64_t first, uint8_t *out, uint32_t count) {
  for (int g = 0; g < p->count; g++) {
    const uint8_t *pattern = p->bytes[g].data();
    const uint32_t length = p->length[g];
    uint32_t at = (uint32_t)(first % length);
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = std::min(count - done, length - at);
      uint8_t *dst = out + done;
      const uint8_t *src = pattern + at;
      if (g == 0) {
        memcpy(dst, src, n);
      } else {
        for (uint32_t i = 0; i < n; i++) dst[i] &= src[i];
      }
      done += n;
      at = 0;
    }
  }
}
