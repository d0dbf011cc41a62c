// The device self-test in whole runs: --selftest on the device, and every
// search refusing a device that computes the kernel wrong (Oclgrind's
// optimised build of it) before it sieves.
#include <gtest/gtest.h>

#include <string>

#include "gpu/host_cpu.h"
#include "tests/search_runs.h"

namespace {

size_t count_of(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Oclgrind as the only platform; its optimiser miscompiles the kernel, and
// without it the kernel computes right.
env_list oclgrind(const scratch_dir &dir, bool optimised) {
  dir.write("oclgrind.icd", "/usr/lib/oclgrind/liboclgrind-rt-icd.so\n");
  env_list env = {{"OCL_ICD_VENDORS", dir.path}};
  if (!optimised) env.push_back({"OCLGRIND_BUILD_OPTIONS", "-cl-opt-disable"});
  return env;
}

constexpr int device_setup_status = -150 & 0xff;

// Small enough for Oclgrind; nstep 17.
const rectangle tiny_plus = {"plus", false, 1, 20000000000000000ull, 20000000000100000ull, 1,
                             200000000000ull, 64, 400, 2, 1, {}, {}, 0};
const rectangle tiny_minus = {"minus", false, -1, 20000000000000000ull, 20000000000100000ull, 1,
                              200000000000ull, 64, 400, 2, 1, {}, {}, 0};
const rectangle tiny_twin = {"twin", true, 1, 20000000000000000ull, 20000000000100000ull, 1,
                             200000000000ull, 65, 400, 6, 3, {}, {}, 0};

// On a processor with AVX-512 IFMA the CPU form's IFMA program runs every
// case too, its high primes below 2^52.
TEST(SelfTest, EveryCasePassesOnTheDevice) {
  const int programs_per_form = host_has_ifma52() ? 2 : 1;
  const struct { const char *path, *name; int cases; } programs[] = {
      {KESTREL_CL_PATH, "kestrel-cl", 8 * programs_per_form},
      {MERLIN_CL_PATH, "merlin-cl", 4 * programs_per_form}};
  for (const auto &p : programs) {
    scratch_dir dir;
    process_result r = run_process(p.path, {p.name, "--selftest"}, dir, device_env);
    EXPECT_EQ(count_of(r.out, ", IFMA: "), (size_t)(p.cases / 2 * (programs_per_form - 1))) << r.out;
    if (programs_per_form == 2) {
      EXPECT_TRUE(contains(r.out, ", IFMA: nstep 49, p below 2^52")) << r.out;
    }
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "\nPASS "), (size_t)p.cases) << r.out;
    EXPECT_FALSE(contains(r.out, "FAIL")) << r.out;
    EXPECT_TRUE(contains(r.out, "Self-test passed on device 0: " + std::to_string(p.cases) +
                                    " cases.\n"))
        << r.out;
    EXPECT_FALSE(contains(r.err, "Sieve started")) << r.err;
  }
}

TEST(SelfTest, AMiscomputingDeviceIsRefusedBeforeSieving) {
  for (const rectangle &r : {tiny_plus, tiny_minus, tiny_twin}) {
    scratch_dir dir;
    rectangle on_oclgrind = r;
    on_oclgrind.env = oclgrind(dir, true);
    process_result result = run(on_oclgrind, dir);
    EXPECT_EQ(result.exit_status, device_setup_status) << r.name << result.err;
    EXPECT_TRUE(contains(result.err, "Error: device 0 fails its self-test: ")) << result.err;
    EXPECT_TRUE(contains(result.err, "flag words wrong")) << result.err;
    EXPECT_FALSE(contains(result.err, "Sieve started")) << result.err;
    EXPECT_FALSE(contains(result.out, "Self-test passed")) << result.out;
    EXPECT_EQ(dir.read(factors_file(r)), "") << "nothing was sieved";
  }
  scratch_dir dir;
  process_result r = run_process(KESTREL_CL_PATH, {"kestrel-cl", "--selftest"}, dir,
                                 oclgrind(dir, true));
  EXPECT_EQ(r.exit_status, device_setup_status) << r.out << r.err;
  EXPECT_GE(count_of(r.out, "FAIL "), 1u) << r.out;
  EXPECT_TRUE(contains(r.out, "Self-test failed on device 0: ")) << r.out;
}

// A program the device cannot build is a set-up failure as before, not a
// verdict on the device.
TEST(SelfTest, AProgramThatCannotBeBuiltEndsTheSetUp) {
  scratch_dir dir;
  process_result r = run(tiny_plus, dir, {"-v", "3"});
  EXPECT_EQ(r.exit_status, device_setup_status) << r.err;
  EXPECT_TRUE(contains(r.err, "Error: Building Program (clBuildProgram): Program build failure\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Invalid vecsize")) << r.err;
  EXPECT_FALSE(contains(r.err, "fails its self-test")) << r.err;
}

// A run its worker's set-up refuses once the self-test has passed ends with
// the set-up's status while the sieving threads already run: the lines in
// their order, nothing in the factors file, no checkpoint.
TEST(SelfTest, ARunRefusedByItsWorkerEndsWhileTheSieveRuns) {
  const rectangle wide_n = {"wide n", false, 1, 2199023255552ull, 2199033255552ull, 1, 1000,
                            100, 100000, 2, 1, {"-m", "1000"}, {}, 0};
  scratch_dir dir;
  process_result r = run(wide_n, dir);
  EXPECT_EQ(r.exit_status, -178 & 0xff) << r.err;
  const size_t passed = r.out.find("Self-test passed on device 0: ");
  const size_t started = r.err.find("Sieve started: ");
  const size_t thread = r.err.find("Thread 0 starting\n", started);
  const size_t refused = r.err.find("Error: --mthreads 1000 leaves no exponents", thread);
  EXPECT_NE(passed, std::string::npos) << r.out;
  EXPECT_NE(started, std::string::npos) << r.err;
  EXPECT_NE(thread, std::string::npos) << r.err;
  EXPECT_NE(refused, std::string::npos) << r.err;
  EXPECT_EQ(dir.read(factors_file(wide_n)), "");
  EXPECT_FALSE(dir.exists(checkpoint_file(wide_n)));
}

// One line on standard output, and the run goes on to the same factors as
// the brute force.
TEST(SelfTest, ACorrectDeviceSievesAfterOneLine) {
  for (bool on_oclgrind : {false, true}) {
    scratch_dir dir;
    rectangle r = tiny_plus;
    if (on_oclgrind) r.env = oclgrind(dir, false);
    process_result result = run(r, dir);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(count_of(result.out, "Self-test"), 1u) << result.out;
    EXPECT_TRUE(contains(result.out, "Self-test passed on device 0: ")) << result.out;
    const std::vector<std::string> expected = reference(r);
    EXPECT_GE(expected.size(), 2u);
    EXPECT_EQ(sorted_lines(dir.read(factors_file(r))), expected);
  }
}

// Tests of what a miscomputing device does to a run get past the self-test
// through an environment knob of their own.
TEST(SelfTest, TheTestKnobLetsABrokenDeviceSieve) {
  scratch_dir dir;
  rectangle r = tiny_plus;
  r.env = oclgrind(dir, true);
  r.env.push_back({"KESTREL_TEST_SKIP_SELFTEST", "1"});
  process_result result = run(r, dir);
  EXPECT_TRUE(contains(result.err, "Sieve started")) << result.err;
  EXPECT_FALSE(contains(result.err, "self-test")) << result.err;
  EXPECT_FALSE(contains(result.out, "Self-test")) << result.out;
}

}  // namespace
