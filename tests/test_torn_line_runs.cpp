// A run killed in the middle of writing a factor line, then resumed: the
// finished file holds every factor once and nothing else, and the factor
// checker with the run's own options calls it valid. Standalone and as a
// grid task (its temporary file, moved at the end).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/grid_runs.h"

namespace {

struct torn_case {
  const char *name;
  bool grid;
  rectangle r;
};

void PrintTo(const torn_case &c, std::ostream *os) { *os << c.name; }

const rectangle plus = {"plus", false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                        200000000000ull, 64, 3000, 2, 1, {}, {}, 25};
const rectangle twin = {"twin", true, 1, 20000000000000000ull, 20000000002000000ull, 1,
                        200000000000ull, 65, 3000, 6, 3, {}, {}, 25};

child_process start_run(const torn_case &c, const scratch_dir &dir, const env_list &more) {
  env_list env = device_env;
  env.insert(env.end(), more.begin(), more.end());
  if (!c.grid) {
    strings args = options_of(c.r);
    return start_process(c.r.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, env);
  }
  return start_process(grid_program(c.r.twin), grid_options(c.r), dir, env);
}

class TornLineRun : public testing::TestWithParam<torn_case> {};

TEST_P(TornLineRun, ResumedFileIsWholeAndValid) {
  const torn_case &c = GetParam();
  const std::vector<std::string> expected = reference(c.r);
  ASSERT_GE(expected.size(), c.r.min_factors);
  scratch_dir dir;
  const std::string written = c.grid ? temp_factors_file(c.r) : factors_file(c.r);
  // A sanitizer build would refuse a library preloaded ahead of its runtime.
  const char *asan = getenv("ASAN_OPTIONS");
  const env_list tear = {
      {"LD_PRELOAD", TEAR_WRITE_PATH},
      {"KESTREL_TEAR_WRITE", written + ":5"},
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
  const process_result killed = wait_process(start_run(c, dir, tear));
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  const std::string torn = dir.read(written);
  ASSERT_FALSE(torn.empty());
  ASSERT_NE(torn.back(), '\n') << "no line was torn";

  const process_result resumed = wait_process(start_run(c, dir, {}));
  ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
  const std::string text = dir.read(factors_file(c.r));
  EXPECT_EQ(line_count(text), expected.size()) << text;
  EXPECT_EQ(sorted_lines(text), expected);

  strings audit = options_of(c.r);
  audit.insert(audit.begin() + 1, std::string("--audit=") + factors_file(c.r));
  const process_result checked =
      run_process(c.r.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, audit, dir);
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

INSTANTIATE_TEST_SUITE_P(
    Killed, TornLineRun,
    testing::Values(torn_case{"standalone", false, plus}, torn_case{"grid", true, plus},
                    torn_case{"grid_twin", true, twin}),
    [](const testing::TestParamInfo<torn_case> &info) { return std::string(info.param.name); });

}  // namespace
