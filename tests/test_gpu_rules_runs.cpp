// Whole runs under the GPU launch rules, which no device here takes on its
// own: lanes = vecsize, the runtime's work-group, starting residues from the
// processor or start_ns as a GPU gets them, and every batch launched whole,
// the last one padded. The test-only knob KESTREL_TEST_GPU_RULES=1 (read in
// gpu/setup.cpp) puts PoCL's CPU device under them, =0 puts any device under
// the CPU rules. The factors are checked against the brute force; the
// Oclgrind runs also against its checks of the API, races and uninitialised
// reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include "tests/search_runs.h"

namespace {

constexpr uint64_t p16 = 20000000000000000ull;

struct rules_case {
  rectangle r;
  uint32_t batch;  // the cthread_count the rules in force give
};

void PrintTo(const rules_case &c, std::ostream *os) { *os << c.r.name; }

std::string batch_line(uint32_t batch) {
  return "cthread_count = " + std::to_string(batch) + "\n";
}

// The checks every whole run here shares; dir holds its files.
void expect_the_reference(const rectangle &r, const scratch_dir &dir, const process_result &result,
                          const std::vector<std::string> &expected) {
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_GE(expected.size(), r.min_factors) << "the rectangle proves too little";
  EXPECT_EQ(sorted_lines(dir.read(factors_file(r))), expected);
  EXPECT_EQ(factor_lines_of_stdout(result.out), expected);
  EXPECT_NE(result.out.find("Found " + std::to_string(expected.size()) + " factor"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.err.find("\nSieve complete: "), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Computation Error"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Warning"), std::string::npos) << result.err;
}

const env_list gpu_rules = {{"KESTREL_TEST_GPU_RULES", "1"}};

rules_case under_gpu_rules(rectangle r, uint32_t batch) {
  r.env.insert(r.env.end(), gpu_rules.begin(), gpu_rules.end());
  return {r, batch};
}

class GpuRulesRuns : public ::testing::TestWithParam<rules_case> {};

TEST_P(GpuRulesRuns, FactorsFileEqualsTheReference) {
  const rectangle &r = GetParam().r;
  std::future<std::vector<std::string>> expected =
      std::async(std::launch::async, [&] { return reference(r); });
  scratch_dir dir;
  process_result result = run(r, dir);
  // Under device_env PoCL has 2 compute units: vecsize*m*2*64 primes a batch.
  EXPECT_NE(result.out.find(batch_line(GetParam().batch)), std::string::npos)
      << "not the GPU rules' batch\n" << result.out;
  expect_the_reference(r, dir, result, expected.get());
}

// About 26 primes in 1000 near 2*10^16: with batches of 2048 every range
// here ends on a short batch, padded to the whole.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, GpuRulesRuns,
    ::testing::Values(
        under_gpu_rules({"plus_short_n", false, 1, p16, p16 + 400000, 1, 200000000000ull, 64,
                         3000, 2, 1, {}, {}, 10}, 2048),
        under_gpu_rules({"riesel_short_n", false, -1, p16, p16 + 400000, 1, 200000000000ull, 64,
                         3000, 2, 1, {}, {}, 10}, 2048),
        under_gpu_rules({"twin_short_n", true, 1, p16, p16 + 800000, 1, 200000000000ull, 65, 3000,
                         6, 3, {}, {}, 5}, 2048),
        // a chain of launches over eight subsections
        under_gpu_rules({"plus_long_n", false, 1, p16, p16 + 100000, 1, 200000000000ull, 64,
                         40000, 2, 1, {}, {}, 5}, 2048),
        under_gpu_rules({"riesel_long_n", false, -1, p16, p16 + 100000, 1, 200000000000ull, 64,
                         40000, 2, 1, {}, {}, 5}, 2048),
        under_gpu_rules({"twin_long_n", true, 1, p16, p16 + 150000, 1, 200000000000ull, 65, 40000,
                         6, 3, {}, {}, 3}, 2048),
        // the widest k range low in p: many primes flagged, the decode shared out
        under_gpu_rules({"wide_k", false, 1, 4000000000000000ull, 4000000001000000ull, 1,
                         200000000000ull, 64, 3000, 2, 1, {}, {}, 150}, 2048),
        // four lanes, small batches: many batches queued ahead
        under_gpu_rules({"vecsize_4_small_batches", false, 1, p16, p16 + 400000, 1,
                         200000000000ull, 64, 3000, 2, 1, {"-v", "4", "-m", "1"}, {}, 10}, 512),
        // k bounds as program constants
        under_gpu_rules({"kmax_below_2_31", false, -1, 150000000000000ull, 150000000400000ull, 1,
                         2000000000ull, 64, 6000, 2, 1, {}, {}, 10}, 2048),
        // one twin exponent far from 64: the starting residues' ladder is long
        under_gpu_rules({"twin_single_n", true, 1, 2000000000000000ull, 2000000003000000ull, 1,
                         200000000000ull, 480000, 480001, 6, 3, {}, {}, 1}, 2048),
        // two workers, one on each of two devices
        under_gpu_rules({"two_workers_two_devices", false, 1, p16, p16 + 400000, 1,
                         200000000000ull, 64, 3000, 2, 1, {"-t", "2", "-C", "4096", "-m", "2"},
                         {{"POCL_DEVICES", "pthread pthread"}}, 10}, 512)),
    [](const testing::TestParamInfo<rules_case> &info) { return std::string(info.param.r.name); });

// ---- Oclgrind, with its checks on and its optimiser off ----

constexpr const char *oclgrind_library = "/usr/lib/oclgrind/liboclgrind-rt-icd.so";

struct oclgrind_case {
  rectangle r;
  const char *knob;  // KESTREL_TEST_GPU_RULES
  uint32_t batch;
};

void PrintTo(const oclgrind_case &c, std::ostream *os) { *os << c.r.name; }

// Oclgrind as the only platform, its diagnostics in a file of dir.
env_list oclgrind_env(const scratch_dir &dir, const char *knob) {
  dir.write("vendors/oclgrind.icd", std::string(oclgrind_library) + "\n");
  return {{"OCL_ICD_VENDORS", dir.file("vendors")},
          {"OCLGRIND_CHECK_API", "1"},
          {"OCLGRIND_DATA_RACES", "1"},
          {"OCLGRIND_UNINITIALIZED", "1"},
          {"OCLGRIND_BUILD_OPTIONS", "-cl-opt-disable"},
          {"OCLGRIND_LOG", dir.file("oclgrind.log")},
          {"KESTREL_TEST_GPU_RULES", knob}};
}

class OclgrindRuns : public ::testing::TestWithParam<oclgrind_case> {};

TEST_P(OclgrindRuns, NoDiagnosticAndTheReference) {
  const oclgrind_case &c = GetParam();
  ASSERT_EQ(access(oclgrind_library, R_OK), 0) << oclgrind_library << ": setup.sh installs oclgrind";
  std::future<std::vector<std::string>> expected =
      std::async(std::launch::async, [&] { return reference(c.r); });
  scratch_dir dir;
  ASSERT_EQ(mkdir(dir.file("vendors").c_str(), 0755), 0);
  rectangle r = c.r;
  r.env = oclgrind_env(dir, c.knob);
  process_result result = run(r, dir);
  // Oclgrind has one compute unit: lanes*m*64 primes a batch.
  EXPECT_NE(result.out.find(batch_line(c.batch)), std::string::npos)
      << "not the batch of the rules asked for\n" << result.out;
  EXPECT_EQ(dir.exists("oclgrind.log") ? dir.read("oclgrind.log") : "", "");
  // Oclgrind's own messages; the line naming the device used names it too.
  std::string err = result.err;
  const size_t named = err.find("Using platform 0 (Oclgrind)");
  if (named != std::string::npos) err.erase(named, err.find('\n', named) - named);
  EXPECT_EQ(err.find("Oclgrind"), std::string::npos) << result.err;
  expect_the_reference(r, dir, result, expected.get());
}

// Near 4*10^15 with k up to 2*10^11 a short exponent range still gives
// factors; -m 1 keeps the batches small, as the simulator is slow.
constexpr uint64_t p15 = 4000000000000000ull;
const rectangle oclgrind_plus = {"plus", false, 1, p15, p15 + 600000, 1, 200000000000ull,
                                 64, 400, 2, 1, {"-m", "1"}, {}, 5};
const rectangle oclgrind_riesel = {"riesel", false, -1, p15, p15 + 600000, 1, 200000000000ull,
                                   64, 400, 2, 1, {"-m", "1"}, {}, 5};
const rectangle oclgrind_twin = {"twin", true, 1, p15, p15 + 600000, 1, 200000000000ull,
                                 65, 400, 6, 3, {"-m", "1"}, {}, 3};

oclgrind_case named(rectangle r, const char *name, const char *knob, uint32_t batch) {
  r.name = name;
  return {r, knob, batch};
}

INSTANTIATE_TEST_SUITE_P(
    BothRules, OclgrindRuns,
    ::testing::Values(named(oclgrind_plus, "plus_gpu_rules", "1", 2 * 64),
                      named(oclgrind_riesel, "riesel_gpu_rules", "1", 2 * 64),
                      named(oclgrind_twin, "twin_gpu_rules", "1", 2 * 64),
                      named(oclgrind_plus, "plus_cpu_rules", "0", 8 * 64),
                      named(oclgrind_riesel, "riesel_cpu_rules", "0", 8 * 64),
                      named(oclgrind_twin, "twin_cpu_rules", "0", 8 * 64)),
    [](const testing::TestParamInfo<oclgrind_case> &info) {
      return std::string(info.param.r.name);
    });

}  // namespace
