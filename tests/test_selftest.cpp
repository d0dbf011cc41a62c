// The self-test's expected flag words against a brute force over every
// exponent, and the self-test on the device leaving the run's own set-up
// as it would be without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "gpu/gpu.h"
#include "gpu/known_flags.h"
#include "gpu/selftest.h"
#include "search/params.h"

namespace {

using u128 = unsigned __int128;

uint64_t power_mod(uint64_t base, uint64_t e, uint64_t p) {
  u128 result = 1, b = base % p;
  for (; e != 0; e >>= 1, b = b * b % p)
    if (e & 1) result = result * b % p;
  return (uint64_t)result;
}

// The test points of the launch chain, as the kernel text writes its loop
// bodies: 64 exponents a pass with points at 0 and 32 (nstep 32) or 0, 21
// and 42 (nstep 22), else one point a pass of nstep.
std::vector<uint32_t> point_offsets(uint32_t nstep) {
  if (nstep == 32) return {0, 32};
  if (nstep == 22) return {0, 21, 42};
  return {0};
}

// A flag at test point t means: some exponent t+v of the launch has its k,
// the residue of -2^-(t+v) (+1), 2^-(t+v) (-1) or the odd one of the two
// (twin), odd and in range, with k*2^v < p, so that the residue at t is
// exactly k*2^v. Every exponent is reduced on its own.
uint32_t brute_force_word(const selftest_case &c, uint64_t p) {
  const uint32_t pass = (c.nstep == 32 || c.nstep == 22) ? 64 : c.nstep;
  const uint64_t half = (p + 1) / 2;
  // Launch starts and the subsection of each, from the layout rule.
  const uint64_t w = ((uint64_t)c.nmax - c.d_nmin + 8) / 8;
  std::vector<uint64_t> bounds;  // ascending subsection starts past d_nmin, then nmax
  for (uint64_t j = 1; j <= 8; j++) {
    uint64_t b = c.d_nmin;
    while (b < c.d_nmin + j * w) b += c.kernel_nstep;
    if (b > c.nmax) b = c.nmax;
    if (bounds.empty() || bounds.back() != b) bounds.push_back(b);
  }
  if (bounds.back() != c.nmax) bounds.back() = c.nmax;
  uint32_t word = 0;
  for (uint64_t start = c.d_nmin; start < c.nmax; start += c.kernel_nstep) {
    const uint64_t l = std::min<uint64_t>(start + c.kernel_nstep, c.nmax);
    bool hit = false;
    uint64_t n = start;
    do {
      for (uint32_t o : point_offsets(c.nstep)) {
        const uint64_t t = n + o;
        for (uint32_t v = c.twin ? 1 : 0; v <= (c.twin ? c.nstep : c.nstep - 1); v++) {
          const uint64_t e = t + v;
          if (c.twin ? e > l : e >= l) continue;
          const uint64_t r = power_mod(half, e, p);  // 2^-e
          const uint64_t k = c.twin ? ((r & 1) ? r : p - r) : c.sign > 0 ? p - r : r;
          hit |= (k & 1) && k >= c.kmin && k <= c.kmax && ((u128)k << v) < p;
        }
      }
      n += pass;
    } while (n < l);
    // Subsections are counted back from the last one.
    int above = 0;
    for (uint64_t b : bounds) above += start >= b;
    const int bit = (int)bounds.size() - 1 - above;
    if (hit) word |= 1u << bit;
  }
  return word;
}

struct reference_case {
  const char *name;
  bool twin;
  int sign;
  uint32_t nstep;
  uint64_t base;
  bool down;
  uint32_t d_nmin;
  bool k_arguments;  // kmin and kmax of 2^31 and more
};

void PrintTo(const reference_case &c, std::ostream *os) { *os << c.name; }

class KnownFlags : public ::testing::TestWithParam<reference_case> {};

TEST_P(KnownFlags, EqualTheBruteForceAndAreDense) {
  const reference_case &r = GetParam();
  selftest_case c;
  c.twin = r.twin;
  c.sign = r.sign;
  c.nstep = r.nstep;
  c.kernel_nstep = kernel_pass(r.nstep) * 4;
  c.d_nmin = r.d_nmin;
  c.nmax = r.d_nmin + 16 * c.kernel_nstep - 3;
  c.primes = primes_near(r.base, 48, r.down);
  c.kmin = r.k_arguments ? (1ull << 31) + 1 : 1;
  c.kmax = dense_kmax(c, c.primes.front());
  int set_bits = 0;
  for (uint64_t p : c.primes) {
    ASSERT_TRUE(r.down ? p <= r.base : p >= r.base);
    const uint32_t word = known_flag_word(c, p);
    EXPECT_EQ(word, brute_force_word(c, p)) << "p=" << p;
    EXPECT_EQ(word >> 8, 0u);
    set_bits += __builtin_popcount(word);
  }
  // Dense enough to show missed flags, sparse enough to show false ones.
  EXPECT_GT(set_bits, 48 * 8 / 4) << "kmax " << c.kmax;
  EXPECT_LT(set_bits, 48 * 8 * 3 / 4) << "kmax " << c.kmax;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownFlags,
    ::testing::Values(
        reference_case{"plus_form32_low", false, 1, 32, (1ull << 32) + 1, false, 64, false},
        reference_case{"minus_form22_high", false, -1, 22, (1ull << 62) - 1, true,
                       (1u << 31) - 2048, true},
        reference_case{"plus_general5_middle", false, 1, 5, 1ull << 44, false, 3u << 30, false},
        reference_case{"minus_general49_high", false, -1, 49, (1ull << 62) - 1, true, 1000, true},
        reference_case{"twin_form32_low", true, 1, 32, (1ull << 32) + 1, false, 64, false},
        reference_case{"twin_form22_high", true, 1, 22, (1ull << 62) - 1, true, 4000, true},
        reference_case{"twin_general13_middle", true, 1, 13, 1ull << 44, false, 999, false}),
    [](const testing::TestParamInfo<reference_case> &info) { return std::string(info.param.name); });

TEST(KnownFlags, ExactStartsAndInverses) {
  for (uint64_t p : {4294967311ull, 17592186044423ull, 4611686018427387847ull}) {
    EXPECT_EQ(p * exact_negated_inverse(p), ~0ull) << p;  // p * -p^-1 = -1 mod 2^64
    selftest_case c;
    c.d_nmin = 1000;
    for (int sign : {1, -1}) {
      c.sign = sign;
      // k0 * 2^1000 = -1 (+1 form) or 1 (mod p).
      const uint64_t back = (uint64_t)((u128)exact_start(c, p) * power_mod(2, 1000, p) % p);
      EXPECT_EQ(back, sign > 0 ? p - 1 : 1) << p;
    }
  }
}

// The short self-test opens the device into the worker's state and builds
// programs of its own: the run's set-up that follows settles the same
// launch parameters and program text as without it.
TEST(SelfTestOnTheDevice, LeavesTheRunsSetUpAsItWas) {
  const search_params saved = params;
  params.twin = false;
  params.search_sign = 1;
  params.vecsize = 2;
  params.mthreads = 1;
  params.kmin = 1;
  params.kmax = 1000;
  params.nmin = 100;
  params.nmax = 5000;
  settings.pmin = 1ull << 41;
  auto settle = [](bool self_test, std::string *out) {
    gpu_forget_launch_parameters();
    launch.nstep = 31;  // 1000*2^30 < 2^41
    device_state state;
    testing::internal::CaptureStdout();
    if (self_test) gpu_check_device(0);
    const uint32_t size = gpu_thread_setup(0, &state);
    *out = testing::internal::GetCapturedStdout();
    gpu_release_all(&state);
    launch_parameters settled = launch;
    settled.program_text += "cthread_count " + std::to_string(size);
    return settled;
  };
  std::string plain_out, checked_out;
  const launch_parameters plain = settle(false, &plain_out);
  const launch_parameters checked = settle(true, &checked_out);
  EXPECT_EQ(checked.program_text, plain.program_text);
  EXPECT_EQ(checked.nstep, plain.nstep);
  EXPECT_EQ(checked.kernel_nstep, plain.kernel_nstep);
  EXPECT_EQ(checked.lanes, plain.lanes);
  EXPECT_EQ(std::vector<uint32_t>(checked.n_subsection_start, checked.n_subsection_start + 9),
            std::vector<uint32_t>(plain.n_subsection_start, plain.n_subsection_start + 9));
  EXPECT_NE(checked_out.find("Self-test passed on device 0: "), std::string::npos) << checked_out;
  EXPECT_EQ(plain_out.find("Self-test"), std::string::npos);
  params = saved;
  gpu_forget_launch_parameters();
}

// The GPU rules on this CPU device: vector widths 2 and 4 and the
// runtime's work-groups, every case of both programs' forms.
TEST(SelfTestOnTheDevice, EveryCaseOfTheGpuRulesPasses) {
  const search_params saved = params;
  gpu_cpu_rules_allowed = false;
  for (bool twin : {false, true}) {
    params.twin = twin;
    testing::internal::CaptureStdout();
    const int failures = gpu_selftest(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures, 0) << out;
    size_t lines = 0;
    for (size_t at = out.find("PASS "); at != std::string::npos; at = out.find("PASS ", at + 1))
      lines++;
    EXPECT_EQ(lines, twin ? 8u : 16u) << out;
    EXPECT_NE(out.find(" 2 lanes: "), std::string::npos) << out;
    EXPECT_NE(out.find(" 4 lanes: "), std::string::npos) << out;
  }
  gpu_cpu_rules_allowed = true;
  params = saved;
}

}  // namespace
