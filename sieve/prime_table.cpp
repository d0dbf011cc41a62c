/*
 * Builds and grows the shared ascending table of odd primes. A plain sieve gives the base table;
 * growth beyond it runs the segmented sieve on parts side by side, then copies out the survivors.
 * That sieve reads the table too, so the table is reallocated only after every sieving thread is
 * joined, and prime_table_init must come before any extension.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "sieve/range_sieve.h"
#include "sieve/sieve_threads.h"

prime_table primes;

namespace {

constexpr uint32_t base_bits = 23168;  // bit c stands for 3 + 2c, up to 46337
constexpr uint32_t base_count = 4791;
// The next prime after 46337 is 46349, so the bound can be the even number just below it.
constexpr uint32_t base_bound = 46348;

// The odd primes up to sqrt(46337), which sieve the base table.
constexpr uint32_t base_sievers[46] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,
    61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137,
    139, 149, 151, 157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211};

void build_base_table() {
  std::vector<bool> composite(base_bits, false);
  // Bit q + (q - 3) / 2 stands for 3q: for q = 5 it is bit 6, the number 15. A step of q bits is
  // 2q in numbers, which passes over the even multiples.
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

// The extension is cut into parts sieved side by side, each by a thread of
// its own into a bitmap it keeps; the bitmaps are counted, the table grown
// once, and then filled from them.
struct extension_part {
  uint32_t from, to;  // even bounds
  std::vector<uint32_t> bitmap;  // bit i: from + 1 + 2i
  uint64_t count = 0;
};

void sieve_part(extension_part &part, uint32_t limit) {
  static constexpr uint32_t capacity = 32768;  // words a block
  // Every call is offered a full block at `at`, so a block of room past the rounded-up end keeps
  // that true for the last, partial one.
  part.bitmap.resize(((part.to - part.from) / 2 + 31) / 32 + capacity);
  segment_sieve sieve;
  segment_sieve_init(&sieve, part.from, part.to, limit);
  uint64_t start;
  uint32_t *at = part.bitmap.data();
  while (uint32_t words = segment_sieve_next(&sieve, at, capacity, &start)) at += words;
  segment_sieve_free(&sieve);
  part.bitmap.resize(at - part.bitmap.data());
  for (uint32_t w : part.bitmap) part.count += (uint64_t)__builtin_popcount(w);
}

uint32_t *fill_part(const extension_part &part, uint32_t *out) {
  const uint32_t first = part.from + 1;
  for (uint32_t w = 0; w < part.bitmap.size(); w++)
    for (uint32_t bits = part.bitmap[w]; bits != 0; bits &= bits - 1)
      *out++ = first + 2 * (32 * w + __builtin_ctz(bits));
  return out;
}

std::vector<extension_part> cut_extension(uint32_t from, uint32_t to) {
  constexpr uint32_t least_part = 1u << 24;
  const uint32_t cpus = sieve_processors();
  // From 46348 to 100000000 with 8 processors, 99953652 / 2^24 gives 5 parts and a step of
  // 19990730; the last part also takes the 2 left over.
  const uint32_t parts = std::clamp<uint32_t>((to - from) / least_part, 1, cpus);
  const uint32_t step = ((to - from) / parts) & ~1u;
  std::vector<extension_part> cut(parts);
  for (uint32_t i = 0; i < parts; i++) {
    cut[i].from = from + i * step;
    cut[i].to = i + 1 == parts ? to : from + (i + 1) * step;
  }
  return cut;
}

// Part 0 runs on the calling thread. The joins must precede the return, as the work refers to the
// caller's locals and the caller reads the parts' results next.
template <typename Work>
void each_part(std::vector<extension_part> &cut, Work work) {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < cut.size(); i++) threads.emplace_back(work, std::ref(cut[i]));
  work(cut[0]);
  for (std::thread &t : threads) t.join();
}

}  // namespace

void prime_table_init(uint32_t qmax) {
  if (primes.entries == nullptr) build_base_table();
  prime_table_extend(qmax);
}

void prime_table_extend(uint32_t a) {
  if (a & 1) a++;
  if (primes.bound >= a) return;
  uint32_t limit = 1;
  while ((uint64_t)(limit + 1) * (limit + 1) <= (uint64_t)a + 1) limit++;
  std::vector<extension_part> cut = cut_extension(primes.bound, a);
  each_part(cut, [&](extension_part &part) { sieve_part(part, limit); });
  uint64_t added = 0;
  for (const extension_part &part : cut) added += part.count;
  uint32_t *grown = (uint32_t *)realloc(primes.entries, (primes.count + added + 1) * 4);
  if (grown == nullptr) die_errno("realloc");
  primes.entries = grown;
  std::vector<uint32_t *> places;
  uint32_t *at = grown + primes.count;
  // Running sums of the counts give each part its own stretch of the grown table, so threads fill
  // it without locks and the primes stay ascending.
  for (const extension_part &part : cut) {
    places.push_back(at);
    at += part.count;
  }
  each_part(cut, [&](extension_part &part) {
    fill_part(part, places[&part - cut.data()]);
    std::vector<uint32_t>().swap(part.bitmap);
  });
  primes.count += (uint32_t)added;
  primes.entries[primes.count] = 0xFFFFFFFF;
  primes.bound = a;
}

void prime_table_free() {
  free(primes.entries);
  primes = prime_table{};
}
