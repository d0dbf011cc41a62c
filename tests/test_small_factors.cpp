// The small-prime test against exact arithmetic: each code path, the plain
// per-prime walk and the one the search calls, on random terms of both forms
// and on terms built to have a chosen first factor.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "search/params.h"
#include "search/small_factors.h"
#include "tests/oracle.h"

namespace {

__extension__ typedef unsigned __int128 u128;

struct term {
  uint64_t k;
  uint32_t n;
  int c;
};

uint64_t pow_mod(uint64_t b, uint64_t e, uint64_t q) {
  uint64_t r = 1;
  for (b %= q; e; e >>= 1, b = b * b % q)
    if (e & 1) r = r * b % q;
  return r;
}

// k*2^n+c mod q, the product taken whole in 128 bits.
uint64_t term_mod(const term &t, uint64_t q) {
  return (uint64_t)(((u128)t.k * pow_mod(2, t.n, q) + q + t.c) % q);
}

// The first prime 11 <= q <= 32767 dividing the term, or 0; from 3 with all.
uint32_t first_factor(const term &t, uint32_t from = 11) {
  for (uint32_t q : odd_primes_below_32768())
    if (q >= from && term_mod(t, q) == 0) return q;
  return 0;
}

const char *path_name(small_factor_path path) {
  return path == small_factor_path::avx2   ? "avx2"
         : path == small_factor_path::sse2 ? "sse2"
                                           : "scalar";
}

void expect_first_factor(const term &t, uint32_t expected) {
  SCOPED_TRACE(testing::Message() << t.k << "*2^" << t.n << (t.c > 0 ? "+1" : "-1"));
  EXPECT_EQ(small_prime_factor_plain(t.k, t.n, t.c), expected);
  EXPECT_EQ(small_prime_factor(t.k, t.n, t.c), expected);
  for (small_factor_path path :
       {small_factor_path::scalar, small_factor_path::sse2, small_factor_path::avx2}) {
    if (small_factor_path_available(path)) {
      EXPECT_EQ(small_prime_factor_on(path, t.k, t.n, t.c), expected) << path_name(path);
    }
  }
}

// The least k >= start (about) with every q of qs dividing k*2^n+c, by the
// Chinese remainder theorem: k = -c*2^-n (mod q) for each q.
uint64_t k_divisible_by(const std::vector<uint32_t> &qs, uint32_t n, int c, uint64_t start,
                        uint64_t *modulus) {
  uint64_t k = 0, m = 1;
  for (uint64_t q : qs) {
    uint64_t want = (c > 0 ? q - 1 : 1) * pow_mod(pow_mod(2, n, q), q - 2, q) % q;
    uint64_t step = (want + q - k % q) * pow_mod(m % q, q - 2, q) % q;  // k + m*step = want
    k += m * step;
    m *= q;
  }
  *modulus = m;
  return k + (start / m) * m;
}

class SmallFactorTest : public ::testing::Test {
 protected:
  void SetUp() override { small_factor_table_init(); }
};

#if defined(__x86_64__)
TEST_F(SmallFactorTest, VectorPathsAreTestedHere) {
  EXPECT_TRUE(small_factor_path_available(small_factor_path::sse2));
}
#endif

TEST_F(SmallFactorTest, RandomTermsOfEveryForm) {
  std::mt19937_64 random(27);
  const uint64_t k_edges[] = {1, 3, (1ull << 46) - 1, (1ull << 52) + 1, (1ull << 53) - 1,
                              (1ull << 54) + 3, (1ull << 56) - 1, (1ull << 61) - 1,
                              (1ull << 61) + 1, (1ull << 62) - 1, 1ull << 62, ~0ull};
  const uint32_t n_edges[] = {8, 9, 15, 16, 17, 255, 256, 65535, 65536, 1u << 31,
                              (1u << 31) - 1, (1u << 31) + 1, ~0u, ~0u - 1, ~0u - 15};
  int with_factor = 0;
  for (int i = 0; i < 2400; i++) {
    uint64_t k;
    switch (i % 4) {
      case 0: k = random() >> 2; break;                       // up to 2^62
      case 1: k = random() >> (2 + random() % 60); break;     // any size
      case 2: k = k_edges[random() % std::size(k_edges)] - random() % 64; break;
      default: k = k_edges[random() % std::size(k_edges)] + random() % 64; break;
    }
    uint32_t n;
    switch (i / 4 % 5) {
      case 0: n = 8 + random() % 64; break;
      case 1: n = (1u << 31) - 32 + random() % 64; break;
      case 2: n = ~0u - random() % 64; break;
      case 3: n = n_edges[random() % std::size(n_edges)]; break;
      default: n = 8 + random() % (~0u - 7); break;
    }
    term t{k, n, random() % 2 ? 1 : -1};
    uint32_t expected = first_factor(t);
    with_factor += expected != 0;
    expect_first_factor(t, expected);
  }
  // Most terms have a factor below 32768 and some have none: both kinds ran.
  EXPECT_GT(with_factor, 1200);
  EXPECT_LT(with_factor, 2300);
}

TEST_F(SmallFactorTest, TermsWithAChosenFirstFactor) {
  std::mt19937_64 random(32749);
  const struct {
    std::vector<uint32_t> qs;  // all divide; the first must win
    bool only;                 // and no other odd prime below 32768 does
  } cases[] = {
      {{32749}, true}, {{11}, true}, {{13}, true}, {{17}, true},
      {{11, 13}, false}, {{13, 32749}, false}, {{101, 32719}, false},
      {{32717, 32749}, false}, {{11, 17, 32749}, false}, {{15733, 32707, 32749}, false},
  };
  const uint64_t k_starts[] = {1000, 1ull << 40, (1ull << 62) - (1ull << 50)};
  const uint32_t ns[] = {8, 100, (1u << 31) + 5, ~0u};
  for (const auto &cs : cases)
    for (uint64_t start : k_starts)
      for (uint32_t n : ns)
        for (int c : {1, -1}) {
          uint64_t m;
          term t{k_divisible_by(cs.qs, n, c, start + random() % (1u << 20), &m), n, c};
          uint32_t from = cs.only ? 3 : 11;
          while (first_factor(t, from) != cs.qs[0] ||
                 (cs.only && first_factor(term{t.k, n, c}, cs.qs[0] + 1) != 0))
            t.k += m;
          for (uint32_t q : cs.qs) ASSERT_EQ(term_mod(t, q), 0u);
          expect_first_factor(t, cs.qs[0]);
        }
}

}  // namespace
