#include <algorithm>
#include <cstring>

#include "sieve/range_sieve.h"

namespace {

// Groups of consecutive odd primes; a pattern is used while all its primes sieve.
constexpr uint32_t groups[][4] = {{3, 5, 7, 11}, {13, 17}, {19, 23}, {29, 31},
                                  {37, 41},      {43, 47}, {53, 59}};
constexpr int group_count = sizeof groups / sizeof groups[0];

uint32_t product(const uint32_t *g) {
  uint32_t p = 1;
  for (int i = 0; i < 4 && g[i] != 0; i++) p *= g[i];
  return p;
}

uint32_t largest(const uint32_t *g) {
  uint32_t m = 0;
  for (int i = 0; i < 4 && g[i] != 0; i++) m = g[i];
  return m;
}

// Bit i of the pattern stands for start + 2i; its length in words is the
// product of the group, so 32 * length bits hold a whole number of periods.
void build_pattern(std::vector<uint32_t> &words, const uint32_t *g, uint64_t start) {
  const uint32_t length = product(g);
  words.assign(length, 0xFFFFFFFFu);
  const uint64_t bits = 32ull * length;
  for (int k = 0; k < 4 && g[k] != 0; k++) {
    const uint32_t q = g[k];
    // start + 2i = 0 mod q  <=>  i = -start / 2 mod q
    const uint64_t i0 = (uint64_t)((q - start % q) % q) * ((q + 1) / 2) % q;
    for (uint64_t i = i0; i < bits; i += q) words[i >> 5] &= ~(1u << (i & 31));
  }
}

}  // namespace

void presieve_build(presieve_patterns *p, uint64_t start, uint32_t top) {
  p->count = 0;
  p->largest = 0;
  for (int g = 0; g < group_count && largest(groups[g]) <= std::max<uint32_t>(top, 31); g++) {
    build_pattern(p->words[p->count], groups[g], start);
    p->length[p->count] = product(groups[g]);
    p->count++;
    p->largest = largest(groups[g]);
  }
}

void presieve_fill(const presieve_patterns *p, uint64_t first, uint32_t *out, uint32_t count) {
  for (int g = 0; g < p->count; g++) {
    const uint32_t *pattern = p->words[g].data();
    const uint32_t length = p->length[g];
    uint32_t at = (uint32_t)(first % length);
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = std::min(count - done, length - at);
      uint32_t *dst = out + done;
      const uint32_t *src = pattern + at;
      if (g == 0) {
        memcpy(dst, src, n * sizeof(uint32_t));
      } else {
        for (uint32_t i = 0; i < n; i++) dst[i] &= src[i];
      }
      done += n;
      at = 0;
    }
  }
}
