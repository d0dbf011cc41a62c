#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "sieve/sieve.h"

prime_table primes;

namespace {

constexpr uint32_t base_bits = 23168;  // bit c stands for 3 + 2c, up to 46337
constexpr uint32_t base_count = 4791;
constexpr uint32_t base_bound = 46348;

// The odd primes up to sqrt(46337), which sieve the base table.
constexpr uint32_t base_sievers[46] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,
    61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137,
    139, 149, 151, 157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211};

void build_base_table() {
  std::vector<bool> composite(base_bits, false);
  for (uint32_t q : base_sievers)
    for (uint32_t c = q + (q - 3) / 2; c < base_bits; c += q) composite[c] = true;
  primes.entries = (uint32_t *)malloc((base_count + 1) * sizeof(uint32_t));
  if (primes.entries == nullptr) die_errno("malloc");
  uint32_t n = 0;
  for (uint32_t c = 0; c < base_bits; c++)
    if (!composite[c]) primes.entries[n++] = 3 + 2 * c;
  primes.entries[n] = 0xFFFFFFFF;
  primes.count = n;
  primes.bound = base_bound;
}

// Calls visit(p) for every survivor of the odd numbers in [from, to).
template <typename Visit>
void walk_survivors(uint32_t from, uint32_t to, uint32_t limit, Visit visit) {
  static constexpr uint32_t capacity = 2048;
  uint32_t bitmap[capacity];
  segment_sieve sieve;
  segment_sieve_init(&sieve, from, to, limit);
  uint64_t start;
  while (uint32_t words = segment_sieve_next(&sieve, bitmap, capacity, &start)) {
    for (uint32_t w = 0; w < words; w++)
      for (uint32_t bits = bitmap[w]; bits != 0; bits &= bits - 1)
        visit((uint32_t)(start + 2 * (32 * w + __builtin_ctz(bits))));
  }
  segment_sieve_free(&sieve);
}

}  // namespace

void prime_table_init(uint32_t qmax) {
  if (primes.entries == nullptr) build_base_table();
  prime_table_extend(qmax);
}

void prime_table_extend(uint32_t a) {
  if (a & 1) a++;
  if (primes.bound >= a) return;
  uint32_t from = primes.bound;
  uint32_t limit = 1;
  while ((uint64_t)(limit + 1) * (limit + 1) <= (uint64_t)a + 1) limit++;
  uint32_t added = 0;
  walk_survivors(from, a, limit, [&](uint32_t) { added++; });
  uint32_t *grown = (uint32_t *)realloc(primes.entries, (primes.count + added + 1ull) * 4);
  if (grown == nullptr) die_errno("realloc");
  primes.entries = grown;
  uint32_t n = primes.count;
  walk_survivors(from, a, limit, [&](uint32_t p) { primes.entries[n++] = p; });
  primes.entries[n] = 0xFFFFFFFF;
  primes.count = n;
  primes.bound = a;
}

void prime_table_free() {
  free(primes.entries);
  primes = prime_table{};
}
