// The search application's own parts: the small-prime tests, the final
// tests of a candidate, and the re-derivation of candidates in a subsection.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "gpu/gpu.h"
#include "search/decode.h"
#include "search/factors.h"
#include "search/params.h"
#include "tests/process.h"

namespace {

uint32_t pow2_mod(uint64_t e, uint32_t q) {
  uint64_t r = 1, b = 2;
  for (; e; e >>= 1, b = b * b % q)
    if (e & 1) r = r * b % q;
  return (uint32_t)r;
}

bool exactly_divides(uint32_t q, uint64_t k, uint32_t n, int c) {
  return ((k % q) * pow2_mod(n, q) + q + c) % q == 0;
}

bool is_prime(uint32_t q) {
  for (uint32_t d = 2; d * d <= q; d++)
    if (q % d == 0) return false;
  return q > 1;
}

// The k below q with q | k*2^n+c: k = -c*2^-n, and 2^-1 = 2^(q-2) (mod q).
uint64_t k_dividing(uint32_t q, uint32_t n, int c) {
  uint64_t minus_c = c > 0 ? q - 1 : 1;
  return minus_c * pow2_mod((uint64_t)n * (q - 2), q) % q;
}

TEST(SmallFactors, DividesSmallMatchesExactArithmetic) {
  std::mt19937_64 random(5);
  for (uint32_t q = 11; q < 32768; q += 2) {
    if (!is_prime(q)) continue;
    for (int i = 0; i < 6; i++) {
      uint64_t k = random() >> (random() % 40);
      uint32_t n = 8 + (uint32_t)(random() % 4000000);
      int c = i % 2 ? 1 : -1;
      for (uint64_t kk : {k, k_dividing(q, n, c) + q * (random() % 1000)})
        ASSERT_EQ(divides_small(n, q, kk, c), exactly_divides(q, kk, n, c)) << q << " " << kk << " " << n;
    }
  }
}

// The first prime below 32768 dividing k*2^n+c, the slow way.
uint32_t first_small_factor(uint64_t k, uint32_t n, int c) {
  for (uint32_t q = 3; q < 32768; q += 2)
    if (is_prime(q) && exactly_divides(q, k, n, c)) return q;
  return 0;
}

TEST(SmallFactors, TableWalkFindsTheFirstFactorFrom11) {
  small_factor_table_init();
  std::mt19937_64 random(11);
  for (int i = 0; i < 300; i++) {
    uint64_t k = (random() >> 20) | 1;
    uint32_t n = 64 + (uint32_t)(random() % 100000);
    int c = i % 2 ? 1 : -1;
    uint32_t slow = first_small_factor(k, n, c);
    uint32_t fast = small_prime_factor(k, n, c);
    if (slow >= 11) {
      EXPECT_EQ(fast, slow) << k << "*2^" << n << c;
    } else if (slow == 0) {
      EXPECT_EQ(fast, 0u);
    } else {  // 3, 5 or 7: the table starts at 11, any later factor may show
      EXPECT_TRUE(fast == 0 || exactly_divides(fast, k, n, c));
    }
  }
}

// A factor found by a real run: 20000000000000591 | 111366580419*2^387+1, a
// number without prime factors below 32768.
constexpr uint64_t known_p = 20000000000000591ull, known_k = 111366580419ull;
constexpr uint32_t known_n = 387;

class Candidates : public ::testing::Test {
 protected:
  scratch_dir dir;
  search_params saved = params;
  void SetUp() override {
    small_factor_table_init();
    params.twin = false;
    params.search_sign = 1;
    params.modulus = 2;
    params.modshift = 1;
    params.kmin = 1;
    params.kmax = 200000000001ull;
    params.nmin = 64;
    params.nmax = 3000;
    params.print_factors = false;
    launch.nstep = 17;
    factors_file_open(path.c_str());
    output.factor_count = output.unsaved_count = 0;
    output.failed = false;
  }
  void TearDown() override {
    factors_file_close();
    params = saved;
  }
  std::string path = dir.file("factors.txt");
  std::string lines() { return dir.read("factors.txt"); }
};

TEST_F(Candidates, FinalTests) {
  ASSERT_EQ(first_small_factor(known_k, known_n, 1), 0u);
  const struct {
    uint32_t nmin, nmax, modulus, modshift;
    uint64_t k;
    int c;
    bool reported;
  } cases[] = {
      {64, 3000, 2, 1, known_k, 1, true},
      {387, 388, 2, 1, known_k, 1, true},    // n = nmin and n = nmax - 1
      {64, 387, 2, 1, known_k, 1, false},    // n = nmax
      {388, 3000, 2, 1, known_k, 1, false},  // below nmin
      {64, 3000, 10, 9, known_k, 1, true},   // k = 9 (mod 10)
      {64, 3000, 10, 3, known_k, 1, false},
  };
  for (const auto &c : cases) {
    params.nmin = c.nmin;
    params.nmax = c.nmax;
    params.modulus = c.modulus;
    params.modshift = c.modshift;
    uint32_t before = output.factor_count;
    check_candidate(known_n, known_p, c.k, c.c);
    EXPECT_EQ(output.factor_count - before, c.reported ? 1u : 0u) << c.nmin << " " << c.modshift;
  }
  // A number with a prime factor below 32768 is dropped, whichever it is;
  // 32771 is beyond the test.
  params.nmin = 64;
  params.nmax = 3000;
  params.modulus = 2;
  params.modshift = 1;
  for (uint32_t q : {3u, 5u, 7u, 11u, 13u, 17u, 19u, 23u, 31u, 37u, 32749u, 32771u}) {
    for (int c : {1, -1}) {
      uint64_t k = k_dividing(q, known_n, c);
      while (k % 2 == 0 || first_small_factor(k, known_n, c) != (q < 32768 ? q : 0)) k += q;
      uint32_t before = output.factor_count;
      check_candidate(known_n, known_p, k, c);
      EXPECT_EQ(output.factor_count - before, q > 32767 ? 1u : 0u) << q << " " << k << " " << c;
    }
  }
  output.factor_count = 0;
  std::string text = lines();
  EXPECT_EQ(text.rfind("20000000000000591 | 111366580419*2^387+1\n"
                       "20000000000000591 | 111366580419*2^387+1\n"
                       "20000000000000591 | 111366580419*2^387+1\n", 0), 0u) << text;
}

TEST_F(Candidates, UnsavedWhenTheFileCannotTakeTheLine) {
  factors_file_close();
  testing::internal::CaptureStderr();
  report_factor(known_p, known_k, known_n, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "UNSAVED: 20000000000000591 | 111366580419*2^387+1\n");
  EXPECT_EQ(output.factor_count, 1u);
  EXPECT_EQ(output.unsaved_count, 1u);
  EXPECT_FALSE(factors_file_sync());
  factors_file_open(path.c_str());
}

// Two flagged subsections next to each other: the decode of the first one
// runs past its end, but only the second one reports the candidate.
TEST_F(Candidates, EachCandidateIsReportedFromItsOwnSubsection) {
  testing::internal::CaptureStderr();
  decode_subsection(known_p, 380, 386);  // its last step covers 380 ... 396
  decode_subsection(known_p, 386, 400);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(), "20000000000000591 | 111366580419*2^387+1\n");
  EXPECT_EQ(err, "Computation Error: no candidates found for p=20000000000000591 between 380 and 386.\n");

  // Twin search: the candidate at 387 belongs to (380, 387], not to (387, 400].
  params.twin = true;
  params.modulus = 2;
  launch.nstep = 16;
  output.factor_count = 0;
  testing::internal::CaptureStderr();
  decode_subsection(known_p, 372, 380);  // reaches 373 ... 388
  decode_subsection(known_p, 380, 387);
  decode_subsection(known_p, 387, 400);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(output.factor_count, 1u);
  EXPECT_EQ(lines(), "20000000000000591 | 111366580419*2^387+1\n"
                     "20000000000000591 | 111366580419*2^387+1\n");
}

}  // namespace
