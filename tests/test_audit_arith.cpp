// The checker's arithmetic in process: the primality test against
// primesieve, the divisibility test against exact 128-bit powers, and the
// line parser on a table of texts.
#include <gtest/gtest.h>
#include <primesieve.h>

#include <cstring>
#include <random>

#include "search/audit.h"

namespace {

using u128 = unsigned __int128;

// Puts each number of [from, to) to the test and compares whole lists, so a missed prime and a
// composite let through both show.
void expect_primes_as_primesieve(uint64_t from, uint64_t to) {
  std::vector<uint64_t> expected;
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, from, to);
  for (uint64_t p = primesieve_next_prime(&it); p < to; p = primesieve_next_prime(&it))
    expected.push_back(p);
  primesieve_free_iterator(&it);
  std::vector<uint64_t> found;
  for (uint64_t x = from; x < to; x++)
    if (is_prime_u64(x)) found.push_back(x);
  EXPECT_EQ(found, expected) << "in [" << from << ", " << to << ")";
}

// The first range takes in 0, 1 and 2; the others straddle 2^32, 2^62 and 2^63, where products and
// sums outgrow a machine word.
TEST(AuditPrimes, AgreeWithPrimesieve) {
  expect_primes_as_primesieve(0, 100000);
  expect_primes_as_primesieve((1ull << 32) - 50000, (1ull << 32) + 50000);
  expect_primes_as_primesieve((1ull << 62) - 100000, (1ull << 62) + 1000);
  expect_primes_as_primesieve((1ull << 63) - 3000, (1ull << 63) + 3000);
  // 2^64 - 59 is the largest prime below 2^64, beyond primesieve's reach.
  EXPECT_TRUE(is_prime_u64(18446744073709551557ull));
  // No 64-bit limit lies above the last value, so the loop ends when x wraps to 0, after 58
  // numbers.
  for (uint64_t x = 18446744073709551558ull; x != 0; x++) EXPECT_FALSE(is_prime_u64(x)) << x;
}

// Strong pseudoprimes to the first few prime bases: each fools a test with fewer bases.
TEST(AuditPrimes, StrongPseudoprimesAreComposite) {
  // 2047 = 23 * 89 already passes for base 2; the last one passes for every prime base up to 23.
  for (uint64_t x : {2047ull, 1373653ull, 25326001ull, 3215031751ull, 2152302898747ull,
                     3474749660383ull, 341550071728321ull, 3825123056546413051ull})
    EXPECT_FALSE(is_prime_u64(x)) << x;
}

uint64_t power_mod(uint64_t b, uint64_t e, uint64_t m) {
  u128 r = 1, x = b % m;
  for (; e; e >>= 1, x = x * x % m)
    if (e & 1) r = r * x % m;
  return (uint64_t)r;
}

TEST(AuditDivides, AgreesWithExactPowers) {
  // A fixed seed, so a failure comes back on the next run.
  std::mt19937_64 rng(12345);
  int divides = 0;
  for (int i = 0; i < 20000; i++) {
    const int bits = 3 + (int)(rng() % 60);  // odd moduli of 3 to 62 bits
    // The shift leaves at most the wanted number of bits and the top bit is then forced: 3 bits
    // give 5 or 7. p need not be prime.
    const uint64_t p = (rng() >> (64 - bits)) | 1 | (1ull << (bits - 1));
    const uint32_t n = (uint32_t)rng();
    const int c = rng() & 1 ? 1 : -1;
    // The random shift gives small values of k as well as large ones.
    uint64_t k = rng() >> (rng() % 64);
    // Half the cases a k that divides, where p is prime to 2 (always).
    if (i % 2 == 0) {
      const uint64_t t = power_mod(2, n, p);
      // Certain to find a j only for small p, since it stops at 1000; otherwise k stays random.
      // For p = 7, n = 1 and c = 1, j = 3: 3*2+1 = 7.
      for (uint64_t j = 1; j < p && j < 1000; j++)
        if (((u128)j * t + p + c) % p == 0) {
          // A multiple of p changes nothing modulo p, but brings in k larger than p.
          k = j + p * (rng() % 1000);
          break;
        }
    }
    // Worked out from the final k, so it holds whether or not the search above found one. Adding p
    // keeps the sum from going below zero for c = -1.
    const bool exact = ((u128)(k % p) * power_mod(2, n, p) + p + c) % p == 0;
    divides += exact;
    EXPECT_EQ(factor_divides({p, k, n, c}), exact) << p << " | " << k << "*2^" << n << c;
  }
  // Guards against a test that sees hardly any true divisors.
  EXPECT_GT(divides, 100);
}

struct parse_case {
  const char *text;
  bool accepted;
  factor_line line;
};

// The largest 64-bit and 32-bit values pass and one more is refused, as are leading zeros, though
// a lone 0 passes. One trailing CR is allowed. Only the form counts here: 3 | 0*2^0+1 is accepted
// although 3 does not divide 1.
TEST(AuditLines, ParseExactlyTheWrittenForm) {
  const parse_case cases[] = {
      {"4398046511207 | 5*2^100+1", true, {4398046511207ull, 5, 100, 1}},
      {"3 | 1*2^1-1", true, {3, 1, 1, -1}},
      {"3 | 1*2^1-1\r", true, {3, 1, 1, -1}},
      {"18446744073709551615 | 18446744073709551615*2^4294967295+1",
       true,
       {18446744073709551615ull, 18446744073709551615ull, 4294967295u, 1}},
      {"18446744073709551616 | 1*2^1+1", false, {}},
      {"3 | 1*2^4294967296+1", false, {}},
      {" 3 | 1*2^1+1", false, {}},
      {"03 | 1*2^1+1", false, {}},
      {"3 | 1*2^01+1", false, {}},
      {"3 | 0*2^0+1", true, {3, 0, 0, 1}},
      {"3 | 1*2^1+1 ", false, {}},
      {"3 |1*2^1+1", false, {}},
      {"3 | 1*2^1+2", false, {}},
      {"3 | 1*2^1+", false, {}},
      {"3 | +1*2^1+1", false, {}},
      {"3 | 1*2^1", false, {}},
      {"", false, {}},
      {"no factors", false, {}},
  };
  for (const parse_case &c : cases) {
    factor_line f = {};
    EXPECT_EQ(parse_factor_line(c.text, strlen(c.text), &f), c.accepted) << c.text;
    // A refused text has no fields to compare.
    if (!c.accepted) continue;
    EXPECT_EQ(f.p, c.line.p) << c.text;
    EXPECT_EQ(f.k, c.line.k) << c.text;
    EXPECT_EQ(f.n, c.line.n) << c.text;
    EXPECT_EQ(f.c, c.line.c) << c.text;
  }
}

}  // namespace
