// Without an input file, the terms of the rectangle free of the prime
// factors 3 ... 32767 that the search's final tests look for (a twin: in
// both forms), marked in the term bitmaps so that the terms left without a
// factor can be listed. For each small prime q the bits of the terms it
// divides are cleared: along n those of one k recur with the order of 2 mod
// q, along k those of one n with the step q; each worker takes a block of k
// slots and goes whichever way is shorter.
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "search/params.h"
#include "search/terms.h"

namespace {

constexpr uint32_t largest_small_prime = 32767;
constexpr uint16_t no_exponent = 0xffff;

std::vector<uint32_t> odd_small_primes() {
  std::vector<bool> composite(largest_small_prime + 1);
  std::vector<uint32_t> primes;
  for (uint32_t q = 3; q <= largest_small_prime; q += 2) {
    if (composite[q]) continue;
    primes.push_back(q);
    for (uint32_t m = q * q; m <= largest_small_prime; m += 2 * q) composite[m] = true;
  }
  return primes;
}

uint32_t pow_mod(uint32_t base, uint64_t e, uint32_t q) {
  uint64_t r = 1, b = base % q;
  for (; e != 0; e >>= 1, b = b * b % q)
    if (e & 1) r = r * b % q;
  return (uint32_t)r;
}

// k mod q of slot 0; each slot further adds modulus mod q.
uint32_t slot0_residue(uint32_t q) {
  const uint64_t m = params.modulus % q;
  return (uint32_t)((params.kmin_quot % q * m + params.modshift % q) % q);
}

void clear_term(uint64_t slot, uint32_t n) {
  const uint64_t bit = term_bit(slot, n);
  terms.bits[bit / 8] &= (uint8_t) ~(1u << (bit % 8));
}

void set_bits(uint64_t from, uint64_t to) {
  for (; from < to && from % 8 != 0; from++) terms.bits[from / 8] |= (uint8_t)(1u << (from % 8));
  if (to - from >= 8) {
    memset(terms.bits + from / 8, 0xff, (size_t)((to - from) / 8));
    from += (to - from) / 8 * 8;
  }
  for (; from < to; from++) terms.bits[from / 8] |= (uint8_t)(1u << (from % 8));
}

struct block {
  uint64_t first, end;  // k slots
  std::vector<uint16_t> exponent;  // of a residue of k, for one q and c
};

void fill(const block &b) {
  if (terms.lines_by_n) {
    for (uint32_t n = params.nmin; n < params.nmax; n++)
      set_bits(term_bit(b.first, n), term_bit(b.first, n) + (b.end - b.first));
  } else {
    for (uint64_t slot = b.first; slot < b.end; slot++)
      set_bits(term_bit(slot, params.nmin), term_bit(slot, params.nmin) + (params.nmax - params.nmin));
  }
}

// Per k: x*2^e = -c (mod q) for the least e of each residue x that has one;
// then for e + order, e + 2*order, ...
void sieve_along_n(block &b, uint32_t q, int c) {
  std::fill(b.exponent.begin(), b.exponent.begin() + q, no_exponent);
  const uint64_t half = (q + 1) / 2;
  const uint32_t start = c > 0 ? q - 1 : 1;  // -c
  uint32_t order = 0;
  uint32_t y = start;
  do {
    b.exponent[y] = (uint16_t)order++;
    y = (uint32_t)(y * half % q);
  } while (y != start);
  const uint32_t step = params.modulus % q;
  uint32_t x = (uint32_t)((slot0_residue(q) + b.first % q * step) % q);
  const uint32_t nmin_class = params.nmin % order;
  for (uint64_t slot = b.first; slot < b.end; slot++) {
    const uint16_t e = b.exponent[x];
    if (e != no_exponent) {
      for (uint64_t n = params.nmin + (e + order - nmin_class) % order; n < params.nmax; n += order)
        clear_term(slot, (uint32_t)n);
    }
    x += step;
    if (x >= q) x -= q;
  }
}

// Per n: k = -c*2^-n (mod q), the slots of that residue q apart (all or
// none when q divides the modulus).
void sieve_along_k(const block &b, uint32_t q, int c) {
  const uint64_t half = (q + 1) / 2;
  uint64_t r = (uint64_t)(c > 0 ? q - 1 : 1) * pow_mod((uint32_t)half, params.nmin, q) % q;
  const uint32_t base = slot0_residue(q), m = params.modulus % q;
  const uint64_t m_inverse = m == 0 ? 0 : pow_mod(m, q - 2, q);
  for (uint32_t n = params.nmin; n < params.nmax; n++, r = r * half % q) {
    if (m == 0) {
      if (r == base)
        for (uint64_t slot = b.first; slot < b.end; slot++) clear_term(slot, n);
      continue;
    }
    const uint64_t s = (r + q - base) % q * m_inverse % q;
    for (uint64_t slot = b.first + (s + q - b.first % q) % q; slot < b.end; slot += q)
      clear_term(slot, n);
  }
}

void sieve_block(block &b, const std::vector<uint32_t> &primes) {
  fill(b);
  b.exponent.resize(largest_small_prime + 1);
  const uint64_t slots = b.end - b.first, exponents = params.nmax - params.nmin;
  for (uint32_t q : primes) {
    for (int c : {1, -1}) {
      if (!params.twin && c != params.search_sign) continue;
      if (q + slots < exponents)
        sieve_along_n(b, q, c);
      else
        sieve_along_k(b, q, c);
    }
  }
}

unsigned processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return (unsigned)std::clamp(CPU_COUNT(&set), 1, 64);
}

}  // namespace

// One block per processor, each of whole bytes in either layout (a multiple
// of 64 slots), so that no two threads write the same byte.
void term_bitmaps_mark_rectangle() {
  const std::vector<uint32_t> primes = odd_small_primes();
  const uint64_t slots = params.kmax_quot - params.kmin_quot + 1;
  const unsigned threads = processors();
  const uint64_t per_block = std::max<uint64_t>(64, ((slots - 1) / threads / 64 + 1) * 64);
  std::vector<block> blocks;
  for (uint64_t first = 0; first < slots; first += per_block)
    blocks.push_back({first, std::min(first + per_block, slots), {}});
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < blocks.size(); i++)
    helpers.emplace_back(sieve_block, std::ref(blocks[i]), std::cref(primes));
  sieve_block(blocks[0], primes);
  for (std::thread &t : helpers) t.join();
}
