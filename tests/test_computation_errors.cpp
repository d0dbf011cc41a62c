// A device that flags primes without candidates: every such flag counted,
// from any number of threads at once, and the end of the run told so.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "search/decode.h"
#include "search/params.h"

namespace {

// 20000000000000591 divides 111366580419*2^387+1; no other k <= kmax has
// its exponent in 380 ... 396 (k = (p - 2^-n mod p) / 2^o, checked there
// for every n by exact arithmetic below).
constexpr uint64_t known_p = 20000000000000591ull;

using u128 = unsigned __int128;

uint64_t inverse_power_of_two(uint32_t n, uint64_t p) {
  u128 r = 1, x = (p + 1) / 2;  // 2^-1 mod p
  for (uint32_t e = n; e; e >>= 1, x = x * x % p)
    if (e & 1) r = r * x % p;
  return (uint64_t)r;
}

// Whether some odd k <= kmax has p | k*2^n+1 with n in [s, e).
bool has_candidate(uint64_t p, uint32_t s, uint32_t e, uint64_t kmax) {
  for (uint32_t n = s; n < e; n++)
    if (p - inverse_power_of_two(n, p) <= kmax) return true;
  return false;
}

class ComputationErrors : public ::testing::Test {
 protected:
  search_params saved = params;
  uint32_t saved_nstep = launch.nstep;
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
  }
  void TearDown() override {
    params = saved;
    launch.nstep = saved_nstep;
  }
};

TEST_F(ComputationErrors, EveryFlagWithoutACandidateIsCountedFromAllThreads) {
  ASSERT_FALSE(has_candidate(known_p, 380, 386, params.kmax));
  ASSERT_TRUE(has_candidate(known_p, 386, 400, params.kmax));
  const uint64_t before = computation_error_count();
  constexpr int threads = 8, each = 64;
  testing::internal::CaptureStderr();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([] {
      for (int i = 0; i < each; i++) decode_subsection(known_p, 380, 386, nullptr);
    });
  for (std::thread &w : workers) w.join();
  // A subsection with its candidate is no error, whether it is held or reported.
  factor_lines held;
  decode_subsection(known_p, 386, 400, &held);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(computation_error_count() - before, (uint64_t)(threads * each));

  testing::internal::CaptureStderr();
  EXPECT_EQ(computation_error_report(), -117);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, std::to_string(computation_error_count()) +
                      " Computation Errors: the device flagged primes without a candidate; "
                      "factors may be missing\n");
}

}  // namespace
