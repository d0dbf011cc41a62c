// The GPU engine: its set-up rules, and the flag words of real batches on
// the OpenCL device against an exact host computation of the candidates.
#include <gtest/gtest.h>
#include <primesieve.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "gpu/gpu.h"
#include "gpu/host_cpu.h"
#include "gpu/montgomery.h"
#include "search/params.h"

namespace {

using u128 = unsigned __int128;

TEST(GpuRules, ErrorTexts) {
  const struct { cl_int code; const char *text; } cases[] = {
      {0, "Success!"},          {-1, "Device not found."},  {-11, "Program build failure"},
      {-12, "Map failure"},     {-13, "Unknown"},           {-29, "Unknown"},
      {-30, "Invalid value"},   {-46, "Invalid kernel name"}, {-54, "Invalid work group size"},
      {-62, "Invalid mip-map level"}, {-63, "Unknown"},     {1, "Unknown"},
      {-1001, "Unknown"},
  };
  for (const auto &c : cases) EXPECT_STREQ(cl_error_text(c.code), c.text) << c.code;
}

// GPU first: Oclgrind reports GPU, CPU, accelerator and default together.
TEST(GpuRules, DeviceTypeDecidesByGpuFirst) {
  const struct { cl_device_type type; bool cpu; } cases[] = {
      {CL_DEVICE_TYPE_CPU, true},
      {CL_DEVICE_TYPE_CPU | CL_DEVICE_TYPE_DEFAULT, true},
      {CL_DEVICE_TYPE_GPU, false},
      {CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU, false},
      {CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU | CL_DEVICE_TYPE_ACCELERATOR | CL_DEVICE_TYPE_DEFAULT,
       false},
      {CL_DEVICE_TYPE_ACCELERATOR, false},
  };
  for (const auto &c : cases) EXPECT_EQ(gpu_type_is_cpu(c.type), c.cpu) << c.type;
}

TEST(GpuRules, OpenClErrorsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  device_state state;
  EXPECT_EXIT(cl_check(CL_INVALID_VALUE, "Writing the primes (clEnqueueWriteBuffer)", &state),
              testing::ExitedWithCode(1),
              "^OpenCL error: Writing the primes \\(clEnqueueWriteBuffer\\): Invalid value\n$");
}

TEST(GpuRules, NstepAdjustment) {
  const struct {
    uint32_t nstep, nmin, nmax;
    uint64_t pmin;
    bool twin;
    uint32_t result;
    const char *message;
  } cases[] = {
      {34, 1000000, 2000000, 100000000000000ull, false, 32, "nstep changed to 32\n"},
      {32, 100, 200000, 1ull << 40, false, 32, ""},
      {48, 100, 200000, 1ull << 50, false, 48, "Didn't change nstep from 48\n"},
      {27, 100, 200000, 1ull << 45, false, 22, "nstep changed to 22\n"},
      {27, 100, 200000, 1ull << 42, false, 27, "Didn't change nstep from 27\n"},
      {22, 100, 200000, 1ull << 40, false, 22, "Didn't change nstep from 22\n"},
      {21, 100, 200000, 20000000000000ull, false, 21, "Didn't change nstep from 21\n"},
      {40, 100, 109, 1ull << 50, false, 10, "Didn't change nstep from 10\n"},
      {21, 100, 200000, 20000000000000ull, true, 20, "Changed nstep to 20\n"},
      {33, 100, 200000, 1ull << 50, true, 32, ""},
      {40, 100, 100, 1ull << 50, true, 0, "Changed nstep to 0\n"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(adjust_nstep(c.nstep, c.nmin, c.nmax, c.pmin, c.twin), c.result) << c.nstep;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.nstep;
  }
}

TEST(GpuRules, LaunchSpan) {
  const struct {
    uint32_t nstep;
    uint64_t pmin;
    uint32_t vecsize, mthreads, nmin, nmax, span;
  } cases[] = {
      {32, 1ull << 40, 2, 0, 100, 1000000, 6144},    // U 96
      {22, 1ull << 45, 2, 0, 100, 1000000, 4032},    // U 63
      {27, 1ull << 40, 2, 0, 100, 1000000, 5184},    // U 192
      {27, 1ull << 40, 2, 0, 100, 20000, 2592},      // halved once to 96
      {12, 1ull << 40, 4, 1, 100, 100000, 9216},     // U 768
      {12, 1ull << 40, 4, 1, 100, 300, 1152},        // halved to 96
      {32, 1ull << 40, 2, 768, 100, 1000000, 64},    // U 1
      {32, 1ull << 40, 2, 769, 100, 1000000, 0},     // U 0: refused
      {0, 1ull << 40, 2, 0, 100, 100, 0},            // twin with nmin = nmax
      // 22 below 2^43 runs the kernel's 22 form: whole passes of 64.
      {22, 1ull << 40, 2, 0, 100, 1000000, 4224},    // 22*192
      {22, 1ull << 40, 2, 5, 100, 1000000, 6720},    // 22*307 = 6754, rounded down
      {22, 1ull << 40, 2, 5, 100, 2000, 1664},       // 22*76 = 1672
      {22, 1ull << 40, 4, 400, 100, 1000000, 64},    // 22*1 = 22: one pass
  };
  for (const auto &c : cases)
    EXPECT_EQ(launch_span(c.nstep, c.pmin, c.vecsize, c.mthreads, c.nmin, c.nmax), c.span)
        << c.nstep << " m=" << c.mthreads << " " << c.nmax;
}

TEST(GpuRules, ProgramHeaderOfTheWorkedExample) {
  const search_params saved = params;
  params.nmin = 1000000;
  params.nmax = 2000000;
  params.kmin = 1201;
  params.kmax = 9999;
  params.vecsize = 2;
  params.search_sign = 1;
  testing::internal::CaptureStdout();
  launch.nstep = adjust_nstep(34, params.nmin, params.nmax, 100000000000000ull, false);
  testing::internal::GetCapturedStdout();
  launch.kernel_nstep = launch_span(launch.nstep, 100000000000000ull, 2, 0, params.nmin, params.nmax);
  launch.d_nmin = params.nmin;
  launch.bbits = (uint32_t)ladder_for(params.nmin).bbits;
  EXPECT_EQ(program_header(false),
            "#define D_BBITS (13u)\n#define D_NSTEP (32u)\n#define D_MONT_NSTEP (32u)\n"
            "#define D_KERNEL_NSTEP (6144u)\n#define D_NMIN (1000000u)\n"
            "#define D_NMAX (2000000u)\n#define VECSIZE 2\n#define D_KMIN ((ulong)(1201u))\n"
            "#define D_KMAX ((9999u))\n#define D_SEARCH_PROTH 1\n");
  params.kmin = 1ull << 31;
  params.kmax = 3ull << 31;
  params.search_sign = -1;
  std::string twin = program_header(true);
  EXPECT_NE(twin.find("#define SEARCH_TWIN\n"), std::string::npos);
  EXPECT_EQ(twin.find("D_KMIN"), std::string::npos);
  EXPECT_EQ(twin.find("D_KMAX"), std::string::npos);
  EXPECT_EQ(twin.find("D_SEARCH_PROTH"), std::string::npos);
  params = saved;
  gpu_forget_launch_parameters();
}

TEST(GpuRules, CpuLaunchSpan) {
  const double dense = 1.0 / 200, sparse = 1.0 / 300;
  const struct { uint32_t nstep, d_nmin, nmax; double hits; uint32_t span; } cases[] = {
      {32, 100000, 300000, dense, 25024},    // 200008/8 = 25001, whole passes of 64
      {32, 100000, 300000, sparse, 200000},  // few flags: one launch over the range
      {32, 64, 2000, dense, 1984},           // short: one launch over the whole range
      {22, 64, 40000, dense, 5056},          // the 22 form passes 64 exponents too
      {21, 64, 12000, dense, 4116},          // at least 4096 exponents, whole steps of 21
      {21, 64, 12000, sparse, 11949},        // 11936 rounded up to 21s
      {49, 64, 100000, 2.0, 12495},          // 99944/8 = 12493 rounded up to 49s
      {27, 1000, 1000, 0.0, 27},             // empty range: one pass
      {0, 100, 100, 0.0, 0},                 // twin with nmin = nmax
  };
  for (const auto &c : cases) {
    const uint32_t span = cpu_launch_span(c.nstep, c.d_nmin, c.nmax, c.hits);
    EXPECT_EQ(span, c.span) << c.nstep << " " << c.d_nmin << " " << c.nmax;
    if (span != 0 && c.nmax > c.d_nmin) {
      EXPECT_LE((c.nmax - c.d_nmin + span - 1) / span, 8u);
    }
  }
  // k from 1 to 10^4 at p = 10^15 over 2*10^5 exponents: 10^-6 per prime.
  EXPECT_NEAR(expected_hits(1, 10000, 1000000000000000ull, 100000, 300000, false), 1e-6, 1e-9);
  EXPECT_NEAR(expected_hits(1, 10000, 1000000000000000ull, 100000, 300000, true), 2e-6, 1e-9);
}

TEST(GpuRules, CpuBatchMthreads) {
  const struct { uint32_t d_nmin, nmax, bbits; bool device_starts; uint32_t units, m; } cases[] = {
      // 2^26 / (1936 + 21*12) = 30671 primes per unit: 60 times 512
      {64, 2000, 0, true, 15, 60},
      {64, 2000, 0, false, 15, 68},   // 2^26 / 1936 = 34663 per unit: 68
      {64, 2000, 0, false, 64, 64},   // held to 64: 64 units of 68*512 pass 2^21 primes
      {64, 8064, 0, true, 15, 16},    // 2^26 / 8252 = 8132: 15.9 times 512
      {64, 16448, 0, true, 15, 8},    // 2^26 / 16636 = 4033: 7.9 times 512
      {100000, 300000, 0, false, 15, 8},  // long: 335 primes per unit, never below 8
      // one twin exponent: 2^26 / 506 wants 260; 2^21 primes hold 256 at
      // up to 16 units, 128 at 32, and at least 64 however many
      {479999, 480001, 12, true, 2, 256},
      {479999, 480001, 12, true, 16, 256},
      {479999, 480001, 12, true, 17, 240},
      {479999, 480001, 12, true, 32, 128},
      {479999, 480001, 12, true, 128, 64},
      {479999, 480001, 12, false, 15, 256},
      {1000, 1000, 4, true, 15, 8},   // empty range: no kernel runs
  };
  for (const auto &c : cases)
    EXPECT_EQ(cpu_batch_mthreads(c.d_nmin, c.nmax, c.bbits, c.device_starts, c.units), c.m)
        << c.d_nmin << " " << c.nmax << " " << c.device_starts << " " << c.units;
  EXPECT_FALSE(cpu_range_is_long(64, 32831));
  EXPECT_TRUE(cpu_range_is_long(64, 32832));
  EXPECT_FALSE(cpu_range_is_long(1000, 1000));
}

TEST(GpuRules, SubsectionLayout) {
  const struct {
    uint32_t d_nmin, nmax, span;
    uint32_t starts[9];
    int cursor;
  } cases[] = {
      {100, 200, 60, {200, 160, 100, 100, 100, 100, 100, 100, 100}, 1},  // the worked example
      {64, 100, 6144, {100, 64, 64, 64, 64, 64, 64, 64, 64}, 0},          // one launch
      {1000, 8992, 1000, {8992, 8000, 7000, 6000, 5000, 4000, 3000, 2000, 1000}, 7},
      // A boundary at nmax would count a subsection the chain never reaches.
      {100, 160, 60, {160, 100, 100, 100, 100, 100, 100, 100, 100}, 0},
      {100, 100, 96, {100, 100, 100, 100, 100, 100, 100, 100, 100}, 0},   // empty range
  };
  for (const auto &c : cases) {
    uint32_t starts[9];
    int cursor;
    layout_subsections(c.d_nmin, c.nmax, c.span, starts, &cursor);
    EXPECT_EQ(std::vector<uint32_t>(starts, starts + 9), std::vector<uint32_t>(c.starts, c.starts + 9))
        << c.d_nmin << " " << c.nmax;
    EXPECT_EQ(cursor, c.cursor);
  }
}

// ---- Flags of real batches ----

uint64_t half_mod(uint64_t r, uint64_t n) { return (r & 1) ? (r + n) / 2 : r / 2; }

uint64_t inverse_power_of_two(uint64_t e, uint64_t n) {  // 2^-e mod n, exactly
  u128 result = 1, base = (n + 1) / 2;
  for (; e != 0; e >>= 1, base = base * base % n)
    if (e & 1) result = result * base % n;
  return (uint64_t)result;
}

struct flag_case {
  const char *name;
  bool twin;
  int sign;
  uint32_t vecsize, mthreads;
  uint64_t pmin, kmin, kmax;
  uint32_t nmin, nmax;
  int planted;  // moduli 2^m+1 (1), 2^m-1 (2), both (3), none (0)
  bool host_starts;
  int min_flagged;  // the batch must show at least this many flagged words
  int subsections = 0;  // when nonzero, the layout must have this many
  bool cpu_rules = false;  // the CPU device rules (lanes, launch span, work-groups)
  uint32_t real_count = 0;  // when nonzero, a short batch: launched as gpu_launch_size of it
  uint32_t batch_m = 0;  // when nonzero, the batch must hold lanes*batch_m*64 primes per unit
  bool ifma52 = false;   // pmax 2^52, every modulus below it: the IFMA program where the processor has it
};

void PrintTo(const flag_case &c, std::ostream *os) { *os << c.name; }

// The largest s with kmax*2^(s-1) < pmin.
uint32_t initial_nstep(uint64_t kmax, uint64_t pmin) {
  uint32_t s = 1;
  while (s < 62 && (u128)kmax << s < pmin) s++;
  return s;
}

// The search parameters the engine reads, and a fresh start for its
// process-wide launch parameters.
struct engine_setting {
  bool twin;
  int sign;
  uint32_t vecsize, mthreads;
  uint64_t pmin, kmin, kmax;
  uint32_t nmin, nmax;
  uint64_t pmax = 0;
};

void configure(const engine_setting &e) {
  params.twin = e.twin;
  params.search_sign = e.sign;
  params.vecsize = e.vecsize;
  params.mthreads = e.mthreads;
  params.kmin = e.kmin;
  params.kmax = e.kmax;
  params.nmin = e.nmin;
  params.nmax = e.nmax;
  settings.pmin = e.pmin;
  settings.pmax = e.pmax;
  gpu_forget_launch_parameters();
  launch.nstep = initial_nstep(e.kmax, e.pmin);
}

// An independent layout of the subsections, to map exponents to flag bits.
std::vector<uint64_t> subsection_starts(uint64_t d_nmin, uint64_t nmax, uint64_t span) {
  std::vector<uint64_t> s = {d_nmin};
  uint64_t w = (nmax - d_nmin + 8) / 8;
  for (uint64_t j = 1; j <= 8; j++) {
    uint64_t b = d_nmin;
    while (b < d_nmin + j * w) b += span;
    b = std::min(b, nmax);
    if (b != s.back()) s.push_back(b);
  }
  return s;  // ascending: s[0] = d_nmin ... s.back() = nmax
}

// Which subsections hold a candidate: k odd, kmin <= k <= kmax, p | k*2^n+c.
uint32_t expected_flags(uint64_t p, const flag_case &c, uint32_t d_nmin,
                        const std::vector<uint64_t> &starts, int *hits) {
  auto candidate = [&](uint64_t k) { return (k & 1) && k >= c.kmin && k <= c.kmax; };
  uint32_t flags = 0;
  uint64_t r = inverse_power_of_two(d_nmin, p);
  const int top = (int)starts.size() - 2;  // bit of the first subsection
  for (uint64_t n = d_nmin; n <= c.nmax; n++, r = half_mod(r, p)) {
    bool in_range = c.twin ? n > d_nmin : n < c.nmax;
    if (!in_range) continue;
    bool hit = ((c.twin || c.sign < 0) && candidate(r)) || ((c.twin || c.sign > 0) && candidate(p - r));
    if (!hit) continue;
    (*hits)++;
    for (int j = 0; j <= top; j++) {
      bool inside = c.twin ? (n > starts[j] && n <= starts[j + 1]) : (n >= starts[j] && n < starts[j + 1]);
      if (inside) flags |= 1u << (top - j);
    }
  }
  return flags;
}

// Moduli 2^m+1 divide 1*2^n+1 for every n = m (mod 2m), and 2^m-1 divides
// 1*2^n-1 for every n = 0 (mod m): hits with k = 1 for any nstep. They need
// not be prime; the kernel's arithmetic holds for any odd modulus.
std::vector<uint64_t> batch_moduli(const flag_case &c, uint32_t size) {
  std::vector<uint64_t> planted;
  const int top = c.ifma52 ? 51 : 61;
  for (int m = 33; m <= top; m++) {
    uint64_t plus = (1ull << m) + 1, minus = (1ull << m) - 1;
    if ((c.planted & 1) && plus >= c.pmin) planted.push_back(plus);
    if ((c.planted & 2) && minus >= c.pmin) planted.push_back(minus);
  }
  if ((c.planted & 1) && !c.ifma52) planted.push_back(3074457345618258603ull);  // (2^63+1)/3
  std::vector<uint64_t> primes(size);
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, c.pmin, c.pmin + (1ull << 32));
  for (uint64_t &p : primes) p = primesieve_next_prime(&it);
  primesieve_free_iterator(&it);
  // Spread the planted moduli over the batch, next to real primes in a vector.
  for (size_t i = 0; i < planted.size() && 3 * i < size; i++) primes[3 * i] = planted[i];
  return primes;
}

class GpuFlags : public ::testing::TestWithParam<flag_case> {};

TEST_P(GpuFlags, MatchTheExactCandidates) {
  const flag_case &c = GetParam();
  const search_params saved = params;
  if (c.ifma52 && !host_has_ifma52()) GTEST_SKIP() << "the processor has no AVX-512 IFMA";
  configure({c.twin, c.sign, c.vecsize, c.mthreads, c.pmin, c.kmin, c.kmax, c.nmin, c.nmax,
             c.ifma52 ? 1ull << 52 : 0});
  gpu_cpu_rules_allowed = c.cpu_rules;

  device_state state;
  testing::internal::CaptureStdout();
  uint32_t size = gpu_thread_setup(0, &state);
  std::string out = testing::internal::GetCapturedStdout();
  gpu_cpu_rules_allowed = true;
  ASSERT_GT(size, 0u);
  EXPECT_NE(out.find("CL setup complete.\n"), std::string::npos) << out;
  if (c.batch_m != 0) {
    cl_uint units = 0;
    ASSERT_EQ(clGetDeviceInfo(state.device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units,
                              nullptr),
              CL_SUCCESS);
    EXPECT_EQ(size, (c.cpu_rules ? 8 : c.vecsize) * c.batch_m * 64 * units) << "batch size";
  }
  // PoCL's device is a CPU: the rules asked for are the ones in force,
  // under the CPU rules chains of 16 lanes.
  EXPECT_EQ(launch.lanes, c.cpu_rules ? 16u : c.vecsize);
  EXPECT_EQ(launch.chains, c.cpu_rules ? 2u : 1u);
  EXPECT_EQ(launch.program_text.find("#define D_IFMA52\n") != std::string::npos, c.ifma52);
  // The GPU rules send from and read into mapped buffers; under the CPU
  // rules the buffers are the host copies.
  EXPECT_EQ(state.mapped_host, !c.cpu_rules);
  EXPECT_EQ(state.shared_host, c.cpu_rules);
  if (c.cpu_rules) {
    void *host = nullptr;
    ASSERT_EQ(clGetMemObjectInfo(state.sets[0].d_P, CL_MEM_HOST_PTR, sizeof host, &host, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(host, state.sets[0].primes) << "the primes' buffer is not the host copy";
  }
  EXPECT_EQ(state.sets[0].h_primes != nullptr && state.sets[0].h_flags != nullptr, !c.cpu_rules);
  if (c.cpu_rules) {
    const uint64_t range = c.nmax - launch.d_nmin;
    EXPECT_LE((range + launch.kernel_nstep - 1) / launch.kernel_nstep, 8u) << "launches per batch";
  }
  const bool long_range = c.nmax - launch.d_nmin >= 32768;
  EXPECT_EQ(gpu_device_computes_starts(&state), c.cpu_rules);
  EXPECT_EQ(gpu_batches_ahead(&state), c.cpu_rules && long_range ? 3 : buffer_sets);
  const uint32_t count = c.real_count == 0 ? size : gpu_launch_size(&state, c.real_count);
  ASSERT_LE(count, size);
  if (c.real_count != 0) {
    EXPECT_GE(count, c.real_count);
    EXPECT_LT(count, size) << "the short batch runs fewer work-groups";
  }

  std::vector<uint64_t> moduli = batch_moduli(c, size);
  std::vector<uint64_t> starts, inverses;
  if (c.host_starts) {
    for (uint64_t p : moduli) {
      uint64_t ns = -invmod2pow_ul(p);
      uint64_t k0 = invpowmod_REDClr(p, ns, (int)launch.bbits, launch.r0, launch.d_nmin);
      starts.push_back(!c.twin && c.sign > 0 ? p - k0 : k0);
      inverses.push_back(ns);
    }
  }
  // A batch full of hits goes first: the next batch must not see its flags.
  // Under the CPU rules both are on the device at once, in the two sets of
  // buffers, and the host arrays are overwritten as soon as they are queued.
  // (2^51+1 for the IFMA program, whose moduli lie below 2^52.)
  std::vector<uint64_t> noisy(size, c.ifma52 ? (1ull << 51) + 1 : (1ull << 61) + 1);
  std::vector<uint32_t> flags(size, 0xdeadbeef), noisy_flags(size, 0);
  gpu_launch_batch(&state, noisy.data(), size, nullptr, nullptr);
  if (!c.cpu_rules) gpu_read_flags(&state, noisy_flags.data(), size);
  std::vector<uint64_t> sent = moduli, sent_starts = starts, sent_inverses = inverses;
  gpu_launch_batch(&state, sent.data(), count, c.host_starts ? sent_starts.data() : nullptr,
                   c.host_starts ? sent_inverses.data() : nullptr);
  std::fill(sent.begin(), sent.end(), 3);
  std::fill(sent_starts.begin(), sent_starts.end(), 1);
  if (c.cpu_rules) gpu_read_flags(&state, noisy_flags.data(), size);
  // Under the CPU form a word per work-item's group of primes follows the
  // flags: the decode reads only the groups it names.
  const uint32_t *taken = nullptr;
  uint32_t launched = 0;
  ASSERT_EQ(gpu_take_flags(&state, &taken, &launched), 0);
  ASSERT_EQ(launched, count);
  const uint32_t group = gpu_flag_group();
  EXPECT_EQ(group, c.cpu_rules ? launch.lanes * launch.chains : 0u);
  std::fill(flags.begin(), flags.end(), 0u);
  std::copy(taken, taken + count, flags.begin());
  const std::vector<uint32_t> groups(taken + count, taken + gpu_flag_words(count));
  // 2^61+1 divides 1*2^n+1 for n = 61 and 1*2^n-1 for n = 0 (mod 122).
  if (c.kmin == 1 && c.nmax - c.nmin > 122) {
    EXPECT_EQ(std::count(noisy_flags.begin(), noisy_flags.end(), 0u), 0) << "noisy batch";
  }
  // Every launch but the last stores the residue for the next launch's
  // start, so K now holds the residue at the last launch's start exactly.
  // The CPU form's first launch computes the device's starting residues in
  // registers: over a single launch it stores none.
  const bool one_launch = (uint64_t)launch.d_nmin + launch.kernel_nstep >= c.nmax;
  const bool residues_kept = !(launch.cpu_form && !c.host_starts && one_launch);
  std::vector<uint64_t> residues(size);
  ASSERT_EQ(clEnqueueReadBuffer(state.queue, state.sets[gpu_last_set(&state)].d_K, CL_TRUE, 0, size * 8ull, residues.data(), 0,
                                nullptr, nullptr),
            CL_SUCCESS);
  gpu_release_all(&state);
  uint64_t last_start = launch.d_nmin;
  while (last_start + launch.kernel_nstep < c.nmax) last_start += launch.kernel_nstep;
  for (uint32_t q = 0; q < count && residues_kept; q++) {
    uint64_t r = inverse_power_of_two(last_start, moduli[q]);
    ASSERT_EQ(residues[q], !c.twin && c.sign > 0 ? moduli[q] - r : r) << "modulus " << moduli[q];
  }

  std::vector<uint64_t> layout = subsection_starts(launch.d_nmin, c.nmax, launch.kernel_nstep);
  int hits = 0, flagged = 0, mismatches = 0;
  for (uint32_t q = 0; q < size; q++) {
    uint32_t expected = q < count ? expected_flags(moduli[q], c, launch.d_nmin, layout, &hits) : 0;
    flagged += expected != 0;
    if (flags[q] != expected && mismatches++ < 10)
      ADD_FAILURE() << "modulus " << moduli[q] << " at " << q << ": flags 0x" << std::hex
                    << flags[q] << ", expected 0x" << expected;
  }
  EXPECT_EQ(mismatches, 0);
  for (uint32_t g = 0; g < groups.size(); g++) {
    uint32_t any = 0;
    for (uint32_t q = g * group; q < (g + 1) * group; q++) any |= flags[q] & 0xff;
    EXPECT_EQ(groups[g], any != 0 ? 1u : 0u) << "group " << g;
  }
  if (c.subsections != 0) {
    EXPECT_EQ((int)layout.size() - 1, c.subsections);
  }
  EXPECT_GE(flagged, c.min_flagged) << "too few candidates to prove much (" << hits << " hits)";
  params = saved;
}

constexpr uint64_t p2(int e) { return 1ull << e; }

INSTANTIATE_TEST_SUITE_P(
    Forms, GpuFlags,
    ::testing::Values(
        // nstep 32 (kmax*2^31 < pmin): hits come from the planted moduli.
        flag_case{"form32_plus", false, 1, 2, 0, p2(41), 1, 1000, 64, 60000, 1, false, 15, 8},
        flag_case{"form32_riesel_host", false, -1, 2, 1, p2(41), 1, 1000, 64, 60000, 2, true, 15},
        flag_case{"form32_short", false, 1, 4, 1, p2(41), 1, 1000, 100, 400, 1, false, 3, 1},
        // the kernel's 22 form, with pmin >= 2^43 and (misaligned spans) below it
        flag_case{"form22_wide", false, 1, 2, 1, p2(44), 1, p2(20), 64, 40000, 1, false, 12},
        flag_case{"form22_narrow", false, 1, 2, 5, p2(42), 1, p2(20), 64, 40000, 3, false, 15},
        // the general form: natural hits among real primes need pmin >= 2^(64-nstep)
        flag_case{"general", false, 1, 2, 1, p2(52), 1001, p2(40) + 1, 64, 12000, 0, false, 100},
        flag_case{"general_vec4_riesel", false, -1, 4, 1, p2(52), 1, p2(40) + 1, 64, 12000, 0, false, 100},
        flag_case{"general_host", false, 1, 2, 1, p2(52), 1, p2(40) + 1, 200, 900, 0, true, 5, 1},
        flag_case{"both_k_above_2_31", false, -1, 4, 1, p2(52), p2(39) + 7, p2(40) + 1, 64, 12000,
                  0, true, 100},
        // k bounds as constants (nstep 21), and a wide window (nstep 49)
        flag_case{"general_kmax_constant", false, 1, 2, 1, p2(45), 1, p2(24), 64, 12000, 3, false, 15},
        flag_case{"general_nstep49", false, 1, 4, 1, p2(58), 1, 1000, 64, 12000, 3, false, 5},
        // the twin search: either sign, inclusive comparisons
        flag_case{"twin_general", true, 1, 2, 1, p2(52), 1, p2(40) + 1, 65, 12000, 0, false, 100},
        flag_case{"twin_form32", true, 1, 4, 1, p2(42), 1, 1000, 65, 60000, 3, false, 15},
        flag_case{"twin_host", true, 1, 2, 1, p2(52), 1, p2(40) + 1, 65, 9000, 0, true, 50},
        // the CPU device rules: two chains of 16 lanes, at most 8 long
        // launches, work-groups of 512 primes; every form, both k bounds as
        // constants and as arguments
        // the 32 form flags few primes: one launch over the range
        flag_case{"cpu_form32_plus", false, 1, 2, 1, p2(41), 1, 1000, 64, 60000, 1, false, 15, 1,
                  true},
        flag_case{"cpu_form32_riesel_host", false, -1, 4, 1, p2(41), 1, 1000, 64, 60000, 2, true,
                  15, 1, true},
        flag_case{"cpu_form32_one_launch", false, 1, 2, 1, p2(41), 1, 1000, 100, 2000, 1, false, 3,
                  1, true},
        flag_case{"cpu_form22_wide", false, 1, 2, 1, p2(44), 1, p2(20), 64, 40000, 1, false, 12, 0,
                  true},
        flag_case{"cpu_form22_narrow", false, 1, 2, 1, p2(42), 1, p2(20), 64, 40000, 3, false, 15,
                  0, true},
        flag_case{"cpu_general", false, 1, 2, 1, p2(52), 1001, p2(40) + 1, 64, 12000, 0, false, 100,
                  0, true},
        flag_case{"cpu_general_host_riesel", false, -1, 4, 1, p2(52), 1, p2(40) + 1, 64, 12000, 0,
                  true, 100, 0, true},
        flag_case{"cpu_both_k_above_2_31", false, -1, 2, 1, p2(52), p2(39) + 7, p2(40) + 1, 64,
                  12000, 0, true, 100, 0, true},
        flag_case{"cpu_kmax_constant", false, 1, 2, 1, p2(45), 1, p2(24), 64, 12000, 3, false, 15, 0,
                  true},
        flag_case{"cpu_nstep49", false, 1, 2, 1, p2(58), 1, 1000, 64, 12000, 3, false, 5, 0, true},
        flag_case{"cpu_twin_general", true, 1, 2, 1, p2(52), 1, p2(40) + 1, 65, 12000, 0, false, 100,
                  0, true},
        flag_case{"cpu_twin_form32_host", true, 1, 4, 1, p2(42), 1, 1000, 65, 60000, 3, true, 15, 1,
                  true},
        // many flagged primes: eight launches, one per subsection
        flag_case{"cpu_general_eight_launches", false, 1, 2, 1, p2(52), 1, p2(40) + 1, 64, 40000, 0,
                  false, 100, 8, true},
        flag_case{"cpu_twin_eight_launches", true, 1, 2, 1, p2(52), 1, p2(40) + 1, 65, 40000, 0,
                  true, 100, 8, true},
        // without --mthreads a short range gets larger batches on a CPU:
        // 2^26 / (1936 + 21*12 for start_ns) = 30671 primes per unit, in
        // whole steps of 8*64: m = 60
        flag_case{"cpu_short_range_large_batch", false, 1, 2, 0, p2(41), 1, 1000, 64, 2000, 1,
                  false, 15, 1, true, 0, 60},
        // one twin exponent (D_NMIN 479999, D_BBITS 12): 2^26 / (2 + 21*24)
        // calls for m = 260, held to 256 (2^21 primes over at most 16 units)
        flag_case{"cpu_twin_single_n_large_batch", true, 1, 2, 0, p2(52), 1, p2(40) + 1, 480000,
                  480001, 3, false, 10, 1, true, 0, 256},
        // the GPU rules keep m = 8 without --mthreads, whatever the range
        flag_case{"gpu_short_range_batch", false, 1, 2, 0, p2(41), 1, 1000, 100, 400, 1, false, 3,
                  1, false, 0, 8},
        // a short last batch runs only the work-groups it fills
        flag_case{"cpu_short_batch", false, 1, 2, 2, p2(41), 1, 1000, 64, 20000, 1, false, 10, 0,
                  true, 700},
        // ranges ending at 2^32 - 1, the largest nmax an input file gives: the
        // last launch's end and its last pass run past 32 bits
        flag_case{"top_form32_plus", false, 1, 2, 0, p2(41), 1, 1000, 4294907359u, 4294967295u, 1,
                  false, 15, 8},
        flag_case{"top_general_riesel_host", false, -1, 4, 1, p2(52), 1, p2(40) + 1, 4294955000u,
                  4294967290u, 0, true, 100},
        flag_case{"top_form22_wide", false, 1, 2, 1, p2(44), 1, p2(20), 4294927295u, 4294967295u, 1,
                  false, 12},
        flag_case{"top_twin_form32", true, 1, 4, 1, p2(42), 1, 1000, 4294907295u, 4294967295u, 3,
                  false, 15},
        flag_case{"cpu_top_form32_riesel_host", false, -1, 4, 1, p2(41), 1, 1000, 4294907295u,
                  4294967295u, 2, true, 15, 1, true},
        flag_case{"cpu_top_twin_general", true, 1, 2, 1, p2(52), 1, p2(40) + 1, 4294955295u,
                  4294967295u, 0, false, 100, 0, true},
        flag_case{"cpu_top_general_eight_launches", false, 1, 2, 1, p2(52), 1, p2(40) + 1,
                  4294927295u, 4294967295u, 0, false, 100, 8, true},
        // the CPU form's high products by IFMA: every form, moduli below 2^52
        flag_case{"cpu_ifma_form32_plus", false, 1, 2, 1, p2(41), 1, 1000, 64, 60000, 1, false, 9,
                  1, true, 0, 0, true},
        flag_case{"cpu_ifma_form22_wide_riesel_host", false, -1, 4, 1, p2(44), 1, p2(20), 64,
                  40000, 2, true, 6, 0, true, 0, 0, true},
        flag_case{"cpu_ifma_general", false, 1, 2, 1, p2(51), 1001, p2(37) + 1, 64, 12000, 0,
                  false, 25, 0, true, 0, 0, true},
        flag_case{"cpu_ifma_twin_general_host", true, 1, 2, 1, p2(51), 1, p2(37) + 1, 65, 12000, 0,
                  true, 25, 0, true, 0, 0, true},
        flag_case{"cpu_ifma_top_form32_riesel", false, -1, 4, 1, p2(41), 1, 1000, 4294907295u,
                  4294967295u, 3, false, 9, 1, true, 0, 0, true}),
    [](const testing::TestParamInfo<flag_case> &info) { return std::string(info.param.name); });

// The IFMA program only for the CPU rules on a device of the CPU type, a
// processor with IFMA and every prime below pmax <= 2^52.
TEST(GpuRules, IfmaProgramOnlyForCpuDevicesAndPrimesBelow2To52) {
  const search_params saved = params;
  const struct { bool cpu_rules; uint64_t pmax; bool ifma52; } cases[] = {
      {true, p2(52), true}, {true, p2(52) + 1, false}, {false, p2(52), false}, {true, 0, false}};
  for (const auto &c : cases) {
    configure({false, 1, 2, 1, p2(41), 1, 1000, 64, 3000, c.pmax});
    gpu_cpu_rules_allowed = c.cpu_rules;
    device_state state;
    testing::internal::CaptureStdout();
    const uint32_t size = gpu_thread_setup(0, &state);
    testing::internal::GetCapturedStdout();
    gpu_cpu_rules_allowed = true;
    ASSERT_GT(size, 0u);
    gpu_release_all(&state);
    EXPECT_EQ(launch.program_text.find("#define D_IFMA52\n") != std::string::npos,
              c.ifma52 && host_has_ifma52())
        << c.cpu_rules << " " << c.pmax;
  }
  params = saved;
  settings.pmax = 0;
  gpu_forget_launch_parameters();
}

// A device whose compiler refuses the IFMA program (here a program made to
// fail with the define) gets the program without it, and says so.
TEST(GpuRules, IfmaProgramThatDoesNotBuildIsBuiltWithout) {
  if (!host_has_ifma52()) GTEST_SKIP() << "the processor has no AVX-512 IFMA";
  const search_params saved = params;
  configure({false, 1, 2, 1, p2(41), 1, 1000, 64, 3000, p2(52)});
  device_state first;
  testing::internal::CaptureStdout();
  ASSERT_GT(gpu_thread_setup(0, &first), 0u);
  testing::internal::GetCapturedStdout();
  gpu_release_all(&first);
  const std::string define = "#define D_IFMA52\n";
  const size_t at = launch.program_text.find(define);
  ASSERT_NE(at, std::string::npos);
  launch.program_text.insert(at + define.size(), "#ifdef D_IFMA52\n#error refused\n#endif\n");
  device_state state;
  testing::internal::CaptureStdout();
  const uint32_t size = gpu_thread_setup(0, &state);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GT(size, 0u);
  EXPECT_NE(out.find("Device 0: the program does not build with IFMA; built without it.\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("CL setup complete.\n"), std::string::npos) << out;
  gpu_release_all(&state);
  params = saved;
  settings.pmax = 0;
  gpu_forget_launch_parameters();
}

// The two known divisors: 20000000000089 | 9676989*2^365332+1 and
// 20000000000119 | 9185975*2^96322-1.
TEST(GpuKnownDivisors, FlagTheirSubsections) {
  const struct { int sign; uint32_t nmin, nmax, n; uint64_t p; } cases[] = {
      {1, 360000, 370000, 365332, 20000000000089ull},
      {-1, 90000, 100000, 96322, 20000000000119ull},
  };
  const search_params saved = params;
  for (const auto &c : cases) {
    configure({false, c.sign, 2, 1, 20000000000000ull, 1, 10000000, c.nmin, c.nmax});
    EXPECT_EQ(launch.nstep, 21u);
    device_state state;
    testing::internal::CaptureStdout();
    uint32_t size = gpu_thread_setup(0, &state);
    testing::internal::GetCapturedStdout();
    std::vector<uint64_t> batch(size);
    primesieve_iterator it;
    primesieve_init(&it);
    primesieve_jump_to(&it, settings.pmin, settings.pmin + 1000000000);
    for (uint64_t &p : batch) p = primesieve_next_prime(&it);
    primesieve_free_iterator(&it);
    auto at = std::find(batch.begin(), batch.end(), c.p);
    ASSERT_NE(at, batch.end());
    std::vector<uint32_t> flags(size);
    gpu_launch_batch(&state, batch.data(), size, nullptr, nullptr);
    gpu_read_flags(&state, flags.data(), size);
    gpu_release_all(&state);
    std::vector<uint64_t> layout = subsection_starts(launch.d_nmin, c.nmax, launch.kernel_nstep);
    int bit = -1;
    for (size_t j = 0; j + 1 < layout.size(); j++)
      if (c.n >= layout[j] && c.n < layout[j + 1]) bit = (int)(layout.size() - 2 - j);
    ASSERT_GE(bit, 0);
    EXPECT_TRUE(flags[at - batch.begin()] >> bit & 1) << std::hex << flags[at - batch.begin()];
  }
  params = saved;
}

// The CPU rules' longest launch, 2^31 exponents, over a range wider than
// that: the second launch starts past 2^31 and its end lies past 2^32. One
// launch from near nmax, with the residues there, must flag up to nmax.
class GpuLongLaunch : public ::testing::TestWithParam<flag_case> {};

TEST_P(GpuLongLaunch, EndsAtNmax) {
  const flag_case &c = GetParam();
  const search_params saved = params;
  configure({c.twin, c.sign, c.vecsize, c.mthreads, c.pmin, c.kmin, c.kmax, c.nmin, c.nmax});
  device_state state;
  testing::internal::CaptureStdout();
  const uint32_t size = gpu_thread_setup(0, &state);
  testing::internal::GetCapturedStdout();
  const uint32_t pass = launch.nstep == 32 ? 64 : launch.nstep;
  ASSERT_EQ(launch.kernel_nstep, (1u << 31) / pass * pass) << "few flags: the longest launch";
  ASSERT_GT(launch.d_nmin + 2ull * launch.kernel_nstep, c.nmax) << "two launches";
  const uint32_t start = c.nmax - 20000;
  const std::vector<uint64_t> moduli = batch_moduli(c, size);
  std::vector<uint64_t> residues, inverses;
  for (uint64_t p : moduli) {
    const uint64_t r = inverse_power_of_two(start, p);
    residues.push_back(!c.twin && c.sign > 0 ? p - r : r);
    inverses.push_back(-invmod2pow_ul(p));
  }
  std::vector<uint32_t> flags(size, 0);
  const batch_buffers &set = state.sets[0];  // bound by the set-up
  ASSERT_EQ(clEnqueueWriteBuffer(state.queue, set.d_P, CL_TRUE, 0, size * 8ull, moduli.data(), 0,
                                 nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueWriteBuffer(state.queue, set.d_K, CL_TRUE, 0, size * 8ull, residues.data(), 0,
                                 nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueWriteBuffer(state.queue, set.d_Ps, CL_TRUE, 0, size * 8ull, inverses.data(),
                                 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueWriteBuffer(state.queue, set.d_factor_found, CL_TRUE, 0, size * 4ull,
                                 flags.data(), 0, nullptr, nullptr), CL_SUCCESS);
  const cl_uint n = start, shift = 0;
  ASSERT_EQ(clSetKernelArg(state.check_more_ns, 4, sizeof n, &n), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(state.check_more_ns, 5, sizeof shift, &shift), CL_SUCCESS);
  const size_t global = size / (launch.lanes * launch.chains);
  ASSERT_EQ(clEnqueueNDRangeKernel(state.queue, state.check_more_ns, 1, nullptr, &global,
                                   state.local_size == 0 ? nullptr : &state.local_size, 0,
                                   nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueReadBuffer(state.queue, set.d_factor_found, CL_TRUE, 0, size * 4ull,
                                flags.data(), 0, nullptr, nullptr), CL_SUCCESS);
  gpu_release_all(&state);
  const std::vector<uint64_t> one = {start, c.nmax};  // bit 0: from start to nmax
  int hits = 0, flagged = 0, mismatches = 0;
  for (uint32_t q = 0; q < size; q++) {
    const uint32_t expected = expected_flags(moduli[q], c, start, one, &hits);
    flagged += expected != 0;
    if (flags[q] != expected && mismatches++ < 10)
      ADD_FAILURE() << "modulus " << moduli[q] << ": flags 0x" << std::hex << flags[q]
                    << ", expected 0x" << expected;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GE(flagged, c.min_flagged) << hits << " hits";
  params = saved;
}

// kmax*range/(2*pmin) below 1/256: few flags, so the CPU rules take the
// longest launch. The planted moduli give the hits.
INSTANTIATE_TEST_SUITE_P(
    Forms, GpuLongLaunch,
    ::testing::Values(
        flag_case{"form32_plus", false, 1, 2, 1, p2(52), 1, 1001, 2147483000u, 4294967295u, 1,
                  false, 8, 0, true},
        flag_case{"form32_riesel", false, -1, 2, 1, p2(52), 1, 1001, 2147483000u, 4294967290u, 2,
                  false, 8, 0, true},
        flag_case{"general_plus", false, 1, 4, 1, p2(58), 1, 1001, 2147483000u, 4294967295u, 1,
                  false, 4, 0, true},
        flag_case{"twin_form32", true, 1, 2, 1, p2(52), 1, 1001, 2147483000u, 4294967295u, 3,
                  false, 16, 0, true}),
    [](const testing::TestParamInfo<flag_case> &info) { return std::string(info.param.name); });

// Every set of buffers holds a batch at once; each batch's flags come back
// in launch order, unmixed, though the host arrays are reused at once.
TEST(GpuBatch, EveryBufferSetInFlightKeepsItsOwnFlags) {
  const search_params saved = params;
  const flag_case c{"in_flight", false, 1, 2, 1, p2(41), 1, 1000, 64, 30000, 1, false, 0, 0, true};
  configure({c.twin, c.sign, c.vecsize, c.mthreads, c.pmin, c.kmin, c.kmax, c.nmin, c.nmax});
  device_state state;
  testing::internal::CaptureStdout();
  uint32_t size = gpu_thread_setup(0, &state);
  testing::internal::GetCapturedStdout();
  const std::vector<uint64_t> moduli = batch_moduli(c, size);
  std::vector<std::vector<uint64_t>> batches;
  std::vector<uint64_t> host(size);
  for (int j = 0; j < buffer_sets; j++) {
    std::vector<uint64_t> b(moduli.begin() + j, moduli.end());
    b.insert(b.end(), moduli.begin(), moduli.begin() + j);  // planted moduli in other lanes
    batches.push_back(b);
    host = b;
    gpu_launch_batch(&state, host.data(), size, nullptr, nullptr);
    std::fill(host.begin(), host.end(), 3);
  }
  EXPECT_EQ(gpu_batches_in_flight(&state), buffer_sets);
  const std::vector<uint64_t> layout = subsection_starts(launch.d_nmin, c.nmax, launch.kernel_nstep);
  int hits = 0, mismatches = 0, flagged = 0;
  for (int j = 0; j < buffer_sets; j++) {
    std::vector<uint32_t> flags(size, 0xdeadbeef);
    ASSERT_EQ(gpu_read_flags(&state, flags.data(), size), 0);
    for (uint32_t q = 0; q < size; q++) {
      const uint32_t expected = expected_flags(batches[j][q], c, launch.d_nmin, layout, &hits);
      flagged += expected != 0;
      if (flags[q] != expected && mismatches++ < 10)
        ADD_FAILURE() << "batch " << j << " modulus " << batches[j][q] << ": flags 0x" << std::hex
                      << flags[q] << ", expected 0x" << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GE(flagged, 15 * buffer_sets);
  EXPECT_EQ(gpu_batches_in_flight(&state), 0);
  EXPECT_FALSE(gpu_flags_ready(&state));
  gpu_release_all(&state);
  params = saved;
}

TEST(GpuBatch, EmptyExponentRangeReadsZeroFlags) {
  const search_params saved = params;
  configure({false, 1, 2, 1, p2(41), 1, 1000, 1000, 1000});
  device_state state;
  testing::internal::CaptureStdout();
  uint32_t size = gpu_thread_setup(0, &state);
  testing::internal::GetCapturedStdout();
  std::vector<uint64_t> batch(size, (1ull << 41) + 1);  // would flag k = 1 at n = 1066
  std::vector<uint32_t> flags(size, 0xdeadbeef);
  gpu_launch_batch(&state, batch.data(), size, nullptr, nullptr);
  gpu_read_flags(&state, flags.data(), size);
  gpu_release_all(&state);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), 0u), (long)size);
  params = saved;
}

// A release while batches are on the device waits for them: their writes
// and reads use the host copies it frees, their callbacks the state.
TEST(GpuBatch, ReleaseWaitsForTheBatchesOnTheDevice) {
  const search_params saved = params;
  for (bool cpu_rules : {true, false}) {
    SCOPED_TRACE(cpu_rules ? "CPU rules" : "GPU rules");
    configure({false, 1, 2, 1, p2(41), 1, 1000, 64, 300000});
    gpu_cpu_rules_allowed = cpu_rules;
    device_state state;
    testing::internal::CaptureStdout();
    const uint32_t size = gpu_thread_setup(0, &state);
    testing::internal::GetCapturedStdout();
    gpu_cpu_rules_allowed = true;
    const std::vector<uint64_t> batch(size, (1ull << 41) + 1);
    gpu_launch_batch(&state, batch.data(), size, nullptr, nullptr);
    batch_buffers &set = state.sets[gpu_last_set(&state)];
    cl_event last = set.flags_read;
    ASSERT_EQ(clRetainEvent(last), CL_SUCCESS);
    gpu_release_all(&state);
    cl_int status = CL_QUEUED;
    EXPECT_EQ(clGetEventInfo(last, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status,
                             nullptr),
              CL_SUCCESS);
    EXPECT_EQ(status, CL_COMPLETE) << "the release returned while the batch ran";
    EXPECT_FALSE(set.done.try_acquire()) << "the flags' callback came after the release";
    EXPECT_EQ(set.primes, nullptr);
    clReleaseEvent(last);
  }
  params = saved;
}

// ---- Set-up failures end the process with their message and status ----

struct failure_case {
  const char *name;
  bool twin;
  uint32_t vecsize, mthreads, nmin, nmax;
  uint64_t pmin, kmax;
  int device;
  int status;
  const char *message;  // a regular expression over standard error
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class GpuSetupFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(GpuSetupFailure, EndsWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const failure_case &c = GetParam();
  auto setup = [&] {
    configure({c.twin, 1, c.vecsize, c.mthreads, c.pmin, 1, c.kmax, c.nmin, c.nmax});
    device_state state;
    gpu_thread_setup(c.device, &state);
  };
  EXPECT_EXIT(setup(), testing::ExitedWithCode(c.status & 0xff), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpuSetupFailure,
    ::testing::Values(
        failure_case{"device_out_of_range", false, 2, 1, 100, 1000, p2(41), 1000, 7, -178,
                     "Error: Device 7 not found\\."},
        failure_case{"pmin_at_2_32", false, 2, 1, 100, 1000, p2(32), 1, 0, 1,
                     "Error: PMin is too small, <= 2\\^32!"},
        failure_case{"pmin_not_large_enough", false, 2, 1, 100, 1000, p2(40), p2(20) + 1, 0, -178,
                     "Error: pmin is not large enough \\(or nmax is close to nmin\\)\\.\n"
                     "This program will work by the time pmin == 4398046511104\\."},
        failure_case{"nmin_too_small", false, 2, 1, 63, 1000, p2(41), 1000, 0, -178,
                     "Error: nmin too small at 63 \\(must be at least 64\\)\\."},
        failure_case{"twin_nmin_too_small", true, 2, 1, 64, 1000, p2(41), 1000, 0, -178,
                     "Error: nmin too small at 64 \\(must be at least 65\\)\\."},
        failure_case{"vecsize_3", false, 3, 1, 100, 1000, p2(41), 1000, 0, -150,
                     "Error: Building Program \\(clBuildProgram\\): Program build failure\n"
                     "(.|\n)*Invalid vecsize"},
        failure_case{"mthreads_too_large", false, 2, 1000, 100, 100000, p2(41), 1000, 0, -178,
                     "--mthreads 1000 leaves no exponents"},
        failure_case{"twin_nmin_equals_nmax", true, 2, 1, 1000, 1000, p2(41), 1000, 0, -178,
                     "the twin search needs nmax > nmin"}),
    [](const testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

}  // namespace
