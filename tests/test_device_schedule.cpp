// Whole runs on rectangles shaped by the device schedule (several batches on a
// device at once, batch size, launch span, a short last batch), checked
// against the brute-force reference.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <string>

#include "tests/search_runs.h"

namespace {

// Under device_env PoCL has 2 compute units: a batch holds 8*8*2*64 = 8192
// primes, or 1024 with -m 1; near 2*10^16 there are about 26 primes in 1000.
constexpr uint64_t p16 = 20000000000000000ull;

class ScheduleRectangles : public ::testing::TestWithParam<rectangle> {};

TEST_P(ScheduleRectangles, FactorsFileEqualsTheReference) {
  const rectangle &r = GetParam();
  std::future<std::vector<std::string>> expected_future =
      std::async(std::launch::async, [&] { return reference(r); });
  scratch_dir dir;
  process_result result = run(r, dir);
  const std::vector<std::string> expected = expected_future.get();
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

INSTANTIATE_TEST_SUITE_P(
    Schedules, ScheduleRectangles,
    ::testing::Values(
        // about 5200 primes: one batch, launched short, and nothing before it
        rectangle{"batch_larger_than_the_range", false, 1, p16, p16 + 200000, 1, 200000000000ull,
                  64, 3000, 2, 1, {}, {}, 3},
        // about 15600 primes in batches of 1024: many full ones, a short last one
        rectangle{"many_batches_and_a_short_last", false, -1, p16, p16 + 600000, 1,
                  200000000000ull, 64, 3000, 2, 1, {"-m", "1"}, {}, 10},
        // n from 64 to 2000: one launch covers the whole exponent range
        rectangle{"one_launch_over_the_range", false, 1, p16, p16 + 400000, 1, 200000000000ull, 64,
                  2000, 2, 1, {"-m", "1"}, {}, 5},
        rectangle{"twin_one_launch", true, 1, p16, p16 + 400000, 1, 200000000000ull, 65, 2000, 6,
                  3, {"-m", "1"}, {}, 2},
        // n up to 40000: eight launches, one per subsection
        rectangle{"eight_launches", false, 1, p16, p16 + 100000, 1, 200000000000ull, 64, 40000, 2,
                  1, {"-m", "1"}, {}, 5},
        rectangle{"twin_eight_launches", true, 1, p16, p16 + 100000, 1, 200000000000ull, 65, 40000,
                  6, 3, {"-m", "1"}, {}, 3},
        // few flags expected (nstep 22): one launch over n from 64 to 20000
        rectangle{"one_launch_over_a_long_range", false, 1, p16, p16 + 1000000, 1, 7500000000ull,
                  64, 20000, 2, 1, {"-m", "1"}, {}, 4},
        // k bounds as kernel constants, over eight launches
        rectangle{"kmax_below_2_31_eight_launches", false, 1, 150000000000000ull,
                  150000000200000ull, 1, 2000000000ull, 64, 40000, 2, 1, {"-m", "1"}, {}, 20},
        // without -m a short range gets batches of 8*60*2*64 = 61440 primes:
        // about 130000 primes make two full batches and a short last one
        rectangle{"short_range_large_batches", false, 1, p16, p16 + 5000000, 1, 200000000000ull,
                  64, 2000, 2, 1, {}, {}, 40},
        // one twin exponent without -m: batches of 8*64*2*64 = 65536 primes,
        // the starting residues computed by the device
        rectangle{"twin_single_n_large_batches", true, 1, 2000000000000000ull,
                  2000000030000000ull, 1, 200000000000ull, 480000, 480001, 6, 3, {}, {}, 5},
        // two workers, one on each of two PoCL devices, with small chunks
        rectangle{"two_workers_two_devices", false, 1, p16, p16 + 1000000, 1, 200000000000ull, 64,
                  3000, 2, 1, {"-t", "2", "-C", "4096", "-m", "1"},
                  {{"POCL_DEVICES", "pthread pthread"}}, 25},
        rectangle{"twin_two_workers_two_devices", true, 1, p16, p16 + 1000000, 1, 200000000000ull,
                  65, 3000, 6, 3, {"-t", "2", "-C", "4096", "-m", "1"},
                  {{"POCL_DEVICES", "pthread pthread"}}, 10},
        // three workers sharing the second of two devices
        rectangle{"three_workers_one_device", false, -1, p16, p16 + 600000, 1, 200000000000ull, 64,
                  3000, 2, 1, {"-t", "3", "-d", "1", "-C", "4096", "-m", "1"},
                  {{"POCL_DEVICES", "pthread pthread"}}, 10}),
    [](const testing::TestParamInfo<rectangle> &info) { return std::string(info.param.name); });

// Killed while batches are on the device (a factor line is written while
// the next batch runs), then resumed until done: the factors file ends up as
// the reference, every line once, and no stage holds a line that is not in it.
TEST(ScheduleKill, KilledWhileBatchesAreInFlightResumesToTheReference) {
  const rectangle r = {"kill", false, 1, p16, p16 + 1500000, 1, 200000000000ull, 64, 12000, 2, 1,
                       {"-m", "1", "-c", "1", "-q"}, {}, 30};
  std::future<std::vector<std::string>> expected_future =
      std::async(std::launch::async, [&] { return reference(r); });
  scratch_dir dir;
  const std::string factors = dir.file(factors_file(r));
  auto lines_now = [&] { return sorted_lines(dir.read(factors_file(r))); };
  int kills = 0;
  std::vector<std::vector<std::string>> stages;
  for (size_t target = 1; kills < 3; target += 8) {
    child_process child = start(r, dir);
    // Batches are written in order, so a new line means the run has moved on.
    const size_t before = lines_now().size();
    const bool moved = wait_for_event(child, [&] { return lines_now().size() >= before + target; });
    if (!moved) {
      process_result ended = wait_process(child);
      ASSERT_EQ(ended.exit_status, 0) << ended.err;
      break;  // it finished before the moment came
    }
    kill(child.pid, SIGKILL);
    process_result killed = wait_process(child);
    if (killed.signal == 0) {
      ASSERT_EQ(killed.exit_status, 0) << killed.err;
      break;
    }
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    kills++;
    stages.push_back(lines_now());
  }
  // One more run finishes what is left (or finds the range done).
  process_result last = run(r, dir);
  ASSERT_EQ(last.exit_status, 0) << last.err;
  EXPECT_EQ(last.err.find("Computation Error"), std::string::npos) << last.err;
  const std::vector<std::string> expected = expected_future.get();
  ASSERT_GE(expected.size(), r.min_factors);
  EXPECT_GE(kills, 1) << "no run was killed while it worked";
  for (const std::vector<std::string> &lines : stages) {
    EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), lines.begin(), lines.end()));
  }
  EXPECT_EQ(lines_now(), expected);
}

}  // namespace
