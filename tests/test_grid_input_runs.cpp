// Input files that a grid task cannot search whole: one whose reading
// stops short of its end, and one cut short (its last line without a line
// feed). The grid-client programs, in the BOINC library's standalone mode,
// end before the device is set up; the standalone programs search what the
// file gives. Both are checked against a brute force over the listed terms.
#include <gtest/gtest.h>
#include <primesieve.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/grid_runs.h"

namespace {

// 10^13 and the three million after it.
constexpr uint64_t pmin = 10000000000000ull, pmax = 10000003000000ull;

std::vector<std::string> brute_force(const std::vector<listed_term> &terms) {
  return listed_term_factors(terms, pmin, pmax);
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

struct unread_case {
  const char *name;
  bool twin;
  std::string text;  // the input file
  std::string message;  // on standard error, from both builds
  bool unended;      // the last line has no line feed
  std::vector<listed_term> searched;  // what the standalone run searches
};

void PrintTo(const unread_case &c, std::ostream *os) { *os << c.name; }

class UnreadInput : public testing::TestWithParam<unread_case> {};

strings run_args(bool twin, bool grid) {
  const char *name = twin ? (grid ? "merlin-cl-boinc" : "merlin-cl")
                          : (grid ? "kestrel-cl-boinc" : "kestrel-cl");
  return {name, "-i", "terms.txt", "-p", std::to_string(pmin), "-P", std::to_string(pmax)};
}

process_result run_on(bool twin, bool grid, const scratch_dir &dir) {
  const std::string path = grid ? grid_program(twin) : twin ? MERLIN_CL_PATH : KESTREL_CL_PATH;
  return run_process(path, run_args(twin, grid), dir, device_env);
}

const char *factors_name(bool twin) { return twin ? "mefactors.txt" : "kefactors.txt"; }

// The grid task ends at once with -140 through the finish call: no sieve,
// no device, no factors file, no checkpoint.
void expect_grid_refusal(const unread_case &c) {
  scratch_dir dir;
  dir.write("terms.txt", c.text);
  const process_result r = run_on(c.twin, true, dir);
  const std::string log = dir.read("stderr.txt");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, -140 & 0xff) << log;
  EXPECT_TRUE(contains(log, c.message)) << log;
  EXPECT_TRUE(contains(log, "called boinc_finish(-140)")) << log;
  EXPECT_FALSE(contains(log, "Sieve started")) << log;
  for (const char *device_line : {"Self-test passed", "CL setup complete", "No GPU device"})
    EXPECT_FALSE(contains(r.out + log, device_line)) << r.out << log;
  std::vector<std::string> left = dir.list();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (strings{"boinc_finish_called", "stderr.txt", "terms.txt"}));
}

TEST_P(UnreadInput, EndsAGridTaskAtOnceAndIsSearchedAsFarAsReadStandalone) {
  const unread_case &c = GetParam();
  expect_grid_refusal(c);

  const std::vector<std::string> expected = brute_force(c.searched);
  scratch_dir dir;
  dir.write("terms.txt", c.text);
  const process_result r = run_on(c.twin, false, dir);
  EXPECT_EQ(r.signal, 0);
  // A cut file is searched whole and passes; a stopped read still fails.
  EXPECT_EQ(r.exit_status, c.unended ? 0 : -140 & 0xff) << r.err;
  EXPECT_TRUE(contains(r.err, "Sieve complete")) << r.err;
  EXPECT_EQ(sorted_lines(dir.read(factors_name(c.twin))), expected);
  EXPECT_EQ(occurrences(r.err, "has no line feed"), c.unended ? 1u : 0u) << r.err;
  if (c.unended) {
    EXPECT_FALSE(contains(r.err, "reading stopped")) << r.err;
  } else {
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}

class CutInput : public UnreadInput {};

// With its line feed the cut file is whole again: the grid task delivers
// what the standalone run of the same file writes.
TEST_P(CutInput, EndedByItsLineFeedIsDeliveredAsTheStandaloneReference) {
  const unread_case &c = GetParam();
  const std::string text = c.text + (contains(c.text, "\r\n") ? "\r\n" : "\n");
  const std::vector<std::string> expected = brute_force(c.searched);
  ASSERT_FALSE(expected.empty()) << "the row does not show what it should";
  scratch_dir standalone, grid;
  standalone.write("terms.txt", text);
  grid.write("terms.txt", text);
  const process_result s = run_on(c.twin, false, standalone);
  ASSERT_EQ(s.exit_status, 0) << s.err;
  EXPECT_FALSE(contains(s.err, "Input file `")) << s.err;
  EXPECT_EQ(sorted_lines(standalone.read(factors_name(c.twin))), expected);
  const process_result g = run_on(c.twin, true, grid);
  ASSERT_EQ(g.exit_status, 0) << grid.read("stderr.txt");
  EXPECT_EQ(sorted_lines(grid.read(factors_name(c.twin))), expected);
}

const std::string rest = ", the rest of the file is not searched\n";
std::string stopped_at(int line) {
  return "Input file `terms.txt': reading stopped at line " + std::to_string(line) + rest;
}

// 496459*2^2095+1, 2621029*2^2553+1, 37137*2^2057+1 and 37137*2^2057-1
// have a divisor in the range; 496459*2^2097+1 has none.
const unread_case stopped_files[] = {
    // Reading that stops short of the end.
    unread_case{"abcd_junk_line", false,
                "ABCD 496459*2^$a+1 [2095]\n2\nsee below\nABCD 2621029*2^$a+1 [2553]\n",
                stopped_at(3), false, {{496459, 2095, 1}, {496459, 2097, 1}}},
    unread_case{"newpgen_three_numbers", false,
                "1000000000:P:1:2:1\n2621029 2553\n1066913 2529 496459\n2095 7\n",
                stopped_at(3), false, {{2621029, 2553, 1}}},
    unread_case{"twin_abcd_junk_line", true,
                "ABCD (6*$a+3)*2^2057+1 & (6*$a+3)*2^2057-1 [6189]\n#\n"
                "ABCD (6*$a+3)*2^2095+1 & (6*$a+3)*2^2095-1 [82743]\n",
                stopped_at(2), false, {{37137, 2057, 1}, {37137, 2057, -1}}},
    // A scan that stops early leaves terms outside the ranges it found.
    unread_case{"abcd_empty_line_in_a_block", false,
                "ABCD 496459*2^$a+1 [2095]\n2\n\n10\nABCD 2621029*2^$a+1 [2553]\n",
                "Input file `terms.txt': scanning stopped at line 4, 2 terms after it "
                "outside the ranges found, not searched\n",
                false, {{496459, 2095, 1}, {496459, 2097, 1}}},
};

// Cut files: the last line, of a valid shorter number, a header, or a
// difference, has no line feed.
const unread_case cut_files[] = {
    unread_case{"newpgen_n_cut_short", false, "1000000000:P:1:2:1\n2621029 2553\n496459 209",
                stopped_at(3), true, {{2621029, 2553, 1}, {496459, 209, 1}}},
    unread_case{"abcd_last_header", false,
                "ABCD 496459*2^$a+1 [2097]\nABCD 2621029*2^$a+1 [2553]", stopped_at(2), true,
                {{496459, 2097, 1}, {2621029, 2553, 1}}},
    unread_case{"abcd_crlf_difference", false,
                "ABCD 2621029*2^$a+1 [2553]\r\nABCD 496459*2^$a+1 [2093]\r\n2", stopped_at(3),
                true, {{2621029, 2553, 1}, {496459, 2093, 1}, {496459, 2095, 1}}},
    unread_case{"twin_abcd_last_header", true,
                "ABCD (6*$a+3)*2^2057+1 & (6*$a+3)*2^2057-1 [6189]", stopped_at(1), true,
                {{37137, 2057, 1}, {37137, 2057, -1}}},
    unread_case{"twin_newpgen_cut_short", true, "1000000000:T:0:2:3\n37137 2057", stopped_at(2),
                true, {{37137, 2057, 1}, {37137, 2057, -1}}},
};

std::string row_name(const testing::TestParamInfo<unread_case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Stopped, UnreadInput, testing::ValuesIn(stopped_files), row_name);
INSTANTIATE_TEST_SUITE_P(Cut, UnreadInput, testing::ValuesIn(cut_files), row_name);
INSTANTIATE_TEST_SUITE_P(Cut, CutInput, testing::ValuesIn(cut_files), row_name);

}  // namespace
