// Whole runs of kestrel-cl and merlin-cl on the OpenCL device: the factors
// file against a brute-force reference, the start-up checks, and resuming
// from checkpoints.
#include <gtest/gtest.h>
#include <primesieve.h>
#include <signal.h>

#include <algorithm>
#include <ostream>
#include <chrono>
#include <cinttypes>
#include <sstream>
#include <thread>

#include "tests/search_runs.h"

namespace {

class Rectangles : public ::testing::TestWithParam<rectangle> {};

TEST_P(Rectangles, FactorsFileEqualsTheReference) {
  const rectangle &r = GetParam();
  scratch_dir dir;
  process_result result = run(r, dir);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> expected = reference(r);
  EXPECT_GE(expected.size(), r.min_factors) << "the rectangle proves too little";
  std::vector<std::string> got = sorted_lines(dir.read(factors_file(r)));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(factor_lines_of_stdout(result.out), expected);
  EXPECT_NE(result.out.find("Found " + std::to_string(expected.size()) + " factors\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("\nSieve complete: "), std::string::npos);
  EXPECT_EQ(result.err.find("Computation Error"), std::string::npos) << result.err;
  EXPECT_FALSE(dir.exists(std::string(r.twin ? "me" : "ke") + "check" + std::to_string(r.pmin) + ".txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Searches, Rectangles,
    ::testing::Values(
        rectangle{"plus", false, 1, 20000000000000000ull, 20000000001000000ull, 1, 200000000000ull,
                  64, 3000, 2, 1, {}, {}, 25},
        rectangle{"riesel", false, -1, 30000000000000000ull, 30000000001000000ull, 1,
                  200000000000ull, 64, 3000, 2, 1, {}, {}, 25},
        rectangle{"twin", true, 1, 20000000000000000ull, 20000000002000000ull, 1, 200000000000ull,
                  65, 3000, 6, 3, {}, {}, 25},
        rectangle{"modulus_10_shift_3", false, 1, 20000000001000000ull, 20000000006000000ull, 5,
                  200000000000ull, 64, 3000, 10, 3, {}, {}, 25},
        rectangle{"kmax_below_2_31", false, 1, 150000000000000ull, 150000001000000ull, 1,
                  2000000000ull, 64, 3000, 2, 1, {}, {}, 25},
        rectangle{"two_workers", false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                  200000000000ull, 64, 3000, 2, 1, {"-t", "2", "-C", "4096"},
                  {{"POCL_DEVICES", "pthread pthread"}}, 25}),
    [](const testing::TestParamInfo<rectangle> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

process_result kestrel(const scratch_dir &dir, strings args) {
  args.insert(args.begin(), "kestrel-cl");
  return run_process(KESTREL_CL_PATH, args, dir, device_env);
}

TEST(SearchInit, WorkedExample) {
  scratch_dir dir;
  process_result r = kestrel(dir, {"-k", "10", "-K", "10000", "-p", "1e12", "-P", "1000000100000"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("nstart=64, nstep=27\nkestrel initialized: 11 <= k <= 10001, 64 <= n < 64\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Found 0 factors\n"), std::string::npos);
  EXPECT_EQ(dir.read("kefactors.txt"), "");
}

struct refusal {
  strings args;
  int status;
  const char *message;
};

TEST(SearchInit, RefusesBadRectangles) {
  const refusal cases[] = {
      {{"-k", "5", "-p", "1e12"}, -178, "Please specify an input file or all of kmin, kmax, and nmax\n"},
      {{"-K", "5", "-p", "1e12"}, -178, "Please specify an input file or all of kmin, kmax, and nmax\n"},
      {{"-k", "10", "-K", "5", "-p", "1e12"}, -178, "kmin <= kmax is required\n"},
      {{"-k", "1", "-K", "1e12", "-p", "1e12"}, -178, "kmax < pmin is required\n"},
      {{"-k", "1", "-K", "206158430209", "-p", "1e12"}, -178, "kmax-kmin < 3*2^36 is required\n"},
      {{"-k", "1", "-K", "100", "-n", "100", "-N", "50", "-p", "1e12"}, -178,
       "nmin <= nmax is required\n"},
      {{"-k", "1", "-K", "100", "-p", "1e12", "-f", "no/such/dir/f.txt"}, -108,
       "Cannot open factors file `no/such/dir/f.txt'\n"},
      // A modshift at or above the modulus would move the k range past its bounds.
      {{"-M", "2", "-s", "3", "-k", "1", "-K", "100", "-p", "1e12"}, -178,
       "modshift < modulus is required\n"},
      {{"-M", "4", "-s", "5", "-k", "1", "-K", "100", "-p", "1e12"}, -178,
       "modshift < modulus is required\n"},
      {{"-k", "1", "-K", "5", "-M", "6", "-s", "2147483647", "-p", "1e12"}, -178,
       "modshift < modulus is required\n"},
      {{"-k", "1", "-K", "100", "-p", "1e12", "-i", "terms.txt"}, 1,
       "Input files are not supported by this build yet.\n"},
  };
  scratch_dir dir;
  for (const refusal &c : cases) {
    process_result r = kestrel(dir, c.args);
    EXPECT_EQ(r.exit_status, c.status & 0xff) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(SearchInit, KRangeMovesIntoTheClass) {
  // These runs stop at the device set-up (pmin too small), after the line.
  const struct { bool twin; strings args; const char *line; } cases[] = {
      {false, {"-k", "10", "-K", "100"}, "kestrel initialized: 11 <= k <= 101, "},
      {false, {"-s", "5", "-M", "4", "-k", "1", "-K", "100"}, "kestrel initialized: 2 <= k <= 102, "},
      {true, {"-k", "1", "-K", "100"}, "merlin initialized: 3 <= k <= 99, "},
      {true, {"-k", "1", "-K", "96"}, "merlin initialized: 3 <= k <= 99, "},
      {false, {"-k", "1", "-K", "206158430208", "-p", "1e12"},  // the widest k range
       "kestrel initialized: 1 <= k <= 206158430209, "},
  };
  scratch_dir dir;
  for (const auto &c : cases) {
    strings args = c.args;
    args.insert(args.begin(), {c.twin ? "merlin-cl" : "kestrel-cl", "-p", "1e9"});
    process_result r = run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, device_env);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.exit_status, 0);
  }
}

// ---- Checkpoints of real runs ----

// A few seconds of work; an uninterrupted run is the reference here.
const rectangle wide = {"wide", false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                        200000000000ull, 64, 200000, 2, 1, {}, {}, 0};

std::vector<std::string> unique_lines(const std::string &text) {
  std::vector<std::string> lines = sorted_lines(text);
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}


std::string driver_tally_line(const std::string &err) {
  size_t at = err.find("\ncount=");
  return at == std::string::npos ? "" : err.substr(at + 1, err.find('\n', at + 1) - at - 1);
}

TEST(SearchCheckpoints, InterruptedRunsResumeToTheSameFactors) {
  scratch_dir whole;
  process_result uninterrupted = run(wide, whole, {"-q"});
  ASSERT_EQ(uninterrupted.exit_status, 0);
  const std::vector<std::string> expected = sorted_lines(whole.read("kefactors.txt"));
  ASSERT_GE(expected.size(), 500u);
  for (int sig : {SIGINT, SIGKILL}) {
    scratch_dir dir;
    child_process child = start(wide, dir, {"-c", "1", "-q"});
    // Stop it once it has taken its first checkpoint.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!dir.exists("kecheck20000000000000000.txt") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(sig == SIGKILL ? 300 : 0));
    kill(child.pid, sig);
    process_result stopped = wait_process(child);
    ASSERT_EQ(stopped.signal, sig) << stopped.err;
    ASSERT_TRUE(dir.exists("kecheck20000000000000000.txt")) << stopped.err;
    process_result resumed = run(wide, dir, {"-q"});
    EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("Resuming from checkpoint p="), std::string::npos) << resumed.err;
    // After kill -9 the lines written since the last checkpoint come twice.
    EXPECT_EQ(unique_lines(dir.read("kefactors.txt")), expected);
    EXPECT_EQ(driver_tally_line(resumed.err), driver_tally_line(uninterrupted.err));
    EXPECT_NE(resumed.out.find("Found " + std::to_string(expected.size()) + " factors\n"),
              std::string::npos)
        << resumed.out;
    EXPECT_FALSE(dir.exists("kecheck20000000000000000.txt"));
  }
}

std::string driver_line(uint64_t pmin, uint64_t p, uint64_t count, uint64_t sum, uint64_t skew = 0) {
  char line[256];
  snprintf(line, sizeof line,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\n",
           pmin, p, count, sum, pmin + p + count + sum + skew);
  return line;
}

struct app_line_case {
  const char *name;
  std::string app_line;
  std::string factors;  // the factors file before the run
  uint64_t skew;        // added to the checksum
  std::string message;  // "" when the checkpoint is used
  uint32_t found_before;
};

TEST(SearchCheckpoints, ApplicationLineIsCheckedOnResume) {
  const rectangle small = {"small", false, 1, 20000000000000000ull, 20000000000400000ull, 1,
                           200000000000ull, 64, 3000, 2, 1, {}, {}, 0};
  const uint64_t p = 20000000000200001ull;
  rectangle upper = small;
  upper.pmin = p;
  const size_t above = reference(upper).size(), whole = reference(small).size();
  const std::string ignored =
      "Ignoring invalid checkpoint in kecheck20000000000000000.txt because ";
  const std::string old_line = "19999999999999973 | 1*2^64+1\n";
  const app_line_case cases[] = {
      {"used", "nmin=64,nmax=3000,factor_count=7\n", old_line, 0, "", 7},
      {"other n range", "nmin=64,nmax=2000,factor_count=0\n", "", 0,
       "Checkpoint file searches 64-2000, but should search 64-3000!\n" + ignored +
           "it couldn't be read.\n", 0},
      {"unreadable", "factors=7\n", old_line, 0,
       "Failed to read checkpoint file data!\n" + ignored + "it couldn't be read.\n", 0},
      {"factors file missing", "nmin=64,nmax=3000,factor_count=3\n", "", 0,
       "Factors file missing.  Restarting test.\n" + ignored + "it couldn't be read.\n", 0},
      {"checksum", "nmin=64,nmax=3000,factor_count=5\n", old_line, 1, ignored + "the checksum failed.\n", 0},
  };
  for (const app_line_case &c : cases) {
    scratch_dir dir;
    dir.write("kecheck20000000000000000.txt", driver_line(small.pmin, p, 1, 2, c.skew) + c.app_line);
    if (!c.factors.empty()) dir.write("kefactors.txt", c.factors);
    process_result r = run(small, dir, {"-q"});
    EXPECT_EQ(r.exit_status, 0) << c.name << r.err;
    if (c.message.empty()) {
      EXPECT_NE(r.err.find("Resuming from checkpoint p=20000000000200001"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    }
    size_t found = c.found_before + (c.message.empty() ? above : whole);
    EXPECT_NE(r.out.find("Found " + std::to_string(found) + " factor"), std::string::npos)
        << c.name << "\n" << r.out;
  }
}

}  // namespace

namespace {

// A run killed in the middle of a line must not cost the next run its first
// line: the torn line is ended before anything is appended.
TEST(SearchFactorsFile, TornLastLineIsEndedFirst) {
  const rectangle r = {"torn", false, 1, 20000000000000000ull, 20000000000400000ull, 1,
                       200000000000ull, 64, 3000, 2, 1, {}, {}, 0};
  scratch_dir dir;
  dir.write("kefactors.txt", "20000000000000591 | 1113");
  process_result result = run(r, dir, {"-q"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::string text = dir.read("kefactors.txt");
  ASSERT_EQ(text.rfind("20000000000000591 | 1113\n", 0), 0u) << text;
  std::vector<std::string> expected = reference(r);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(sorted_lines(text.substr(25)), expected);
}

}  // namespace
