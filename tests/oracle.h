// Independent references: Debian's primesieve, and brute-force trial division.
#pragma once
#include <primesieve.h>

#include <cstdint>
#include <vector>

struct prime_tally {
  uint64_t count = 0;
  uint64_t sum = 0;  // modulo 2^64
  bool operator==(const prime_tally &) const = default;
};

// Odd primes p with from <= p < to.
inline prime_tally odd_primes_between(uint64_t from, uint64_t to) {
  prime_tally t;
  if (to <= from) return t;
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, from < 3 ? 3 : from, to);
  for (uint64_t p = primesieve_next_prime(&it); p < to; p = primesieve_next_prime(&it)) {
    t.count++;
    t.sum += p;
  }
  primesieve_free_iterator(&it);
  return t;
}

// The odd n in [from, to), n >= 3, with no odd prime factor q <= bound other
// than n itself: what a sieve with the odd primes up to bound leaves.
template <typename Visit>
void partial_sieve_survivors(uint64_t from, uint64_t to, uint64_t bound, Visit visit) {
  for (uint64_t n = from < 3 ? 3 : from | 1; n < to; n += 2) {
    // The first odd divisor found is the smallest odd prime factor.
    bool survivor = true;
    for (uint64_t q = 3; q <= bound && q * q <= n && survivor; q += 2) survivor = n % q != 0;
    if (survivor) visit(n);
  }
}

// The odd primes below 2^15 by trial division: the small-prime test's list.
inline const std::vector<uint32_t> &odd_primes_below_32768() {
  static const std::vector<uint32_t> primes = [] {
    std::vector<uint32_t> v;
    for (uint32_t q = 3; q < 32768; q += 2) {
      bool prime = true;
      for (uint32_t d = 3; d * d <= q && prime; d += 2) prime = q % d != 0;
      if (prime) v.push_back(q);
    }
    return v;
  }();
  return primes;
}

// p | k*2^n + c, in exact 128-bit arithmetic (c = +1 or -1).
inline bool divides_term(uint64_t p, uint64_t k, uint64_t n, int c) {
  using u128 = unsigned __int128;
  u128 power = 1, base = 2;
  for (uint64_t e = n; e != 0; e >>= 1, base = base * base % p)
    if (e & 1) power = power * base % p;
  return ((u128)k % p * power + p + (u128)(int64_t)c) % p == 0;
}
