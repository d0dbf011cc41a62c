// Patterns of the smallest primes in the wheel layout: multiples of 3 and 5
// are not in it at all, and each pattern holds whole periods of a group of
// primes from number 0, so byte u of any range reads byte u mod length.
#include <algorithm>

#include "sieve/range_sieve.h"

namespace {

// Groups of consecutive primes; a pattern is used while all its primes sieve.
constexpr uint32_t groups[][3] = {{7, 11, 13}, {17, 19},   {23, 29},   {31, 37},   {41, 43},
                                  {47, 53},    {59, 61},   {67, 71},   {73, 79},   {83, 89},
                                  {97, 101},   {103, 107}, {109, 113}, {127, 131}};
constexpr int group_count = sizeof groups / sizeof groups[0];
static_assert(group_count <= pattern_limit);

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

// 30 * product numbers are a whole number of periods of every prime of the
// group; each prime's odd multiples are cleared where they are in the wheel.
void build_pattern(std::vector<uint8_t> &bytes, const uint32_t *g) {
  const uint32_t length = product(g);
  bytes.assign(length + presieve_run, 0xFF);
  for (int i = 0; i < 3 && g[i] != 0; i++)
    for (uint64_t n = g[i]; n < 30ull * length; n += 2 * g[i])
      if (n % 3 != 0 && n % 5 != 0) bytes[n / 30] &= (uint8_t) ~(1u << wheel_next[n % 30].index);
  for (uint32_t u = length; u < length + presieve_run; u++) bytes[u] = bytes[u - length];
}

// n bytes of up to 8 patterns ANDed in one pass, into out or over it; the
// compiler keeps the bytes in vector registers between the patterns.
template <int N, bool over>
void and_patterns(uint8_t *__restrict out, const uint8_t *const *src, uint32_t n) {
  const uint8_t *__restrict s[N];
  for (int g = 0; g < N; g++) s[g] = src[g];
  for (uint32_t i = 0; i < n; i++) {
    uint8_t b = over ? out[i] : s[0][i];
    for (int g = over ? 0 : 1; g < N; g++) b &= s[g][i];
    out[i] = b;
  }
}

template <bool over>
void and_group(uint8_t *out, const uint8_t *const *src, int count, uint32_t n) {
  switch (count) {
    case 1: and_patterns<1, over>(out, src, n); break;
    case 2: and_patterns<2, over>(out, src, n); break;
    case 3: and_patterns<3, over>(out, src, n); break;
    case 4: and_patterns<4, over>(out, src, n); break;
    case 5: and_patterns<5, over>(out, src, n); break;
    case 6: and_patterns<6, over>(out, src, n); break;
    case 7: and_patterns<7, over>(out, src, n); break;
    default: and_patterns<8, over>(out, src, n); break;
  }
}

}  // namespace

void presieve_build(presieve_patterns *p, uint32_t top) {
  p->count = 0;
  p->largest = 5;
  for (int g = 0; g < group_count && largest(groups[g]) <= std::max<uint32_t>(top, 31); g++) {
    build_pattern(p->bytes[p->count], groups[g]);
    p->length[p->count] = product(groups[g]);
    p->run_step[p->count] = presieve_run % product(groups[g]);
    p->count++;
    p->largest = largest(groups[g]);
  }
}

// Run by run, each pattern read from its own byte; up to 8 patterns a pass.
void presieve_fill(const presieve_patterns *p, uint64_t first, uint8_t *out, uint32_t count) {
  uint32_t at[pattern_limit];
  for (int g = 0; g < p->count; g++) at[g] = (uint32_t)(first % p->length[g]);
  for (uint32_t done = 0; done < count; done += presieve_run) {
    const uint32_t n = std::min(presieve_run, count - done);
    const uint8_t *src[pattern_limit];
    for (int g = 0; g < p->count; g++) src[g] = p->bytes[g].data() + at[g];
    for (int g = 0; g < p->count; g += 8) {
      const int in_pass = std::min(8, p->count - g);
      if (g == 0)
        and_group<false>(out + done, src, in_pass, n);
      else
        and_group<true>(out + done, src + g, in_pass, n);
    }
    for (int g = 0; g < p->count; g++) {
      at[g] += p->run_step[g];
      if (at[g] >= p->length[g]) at[g] -= p->length[g];
    }
  }
}
