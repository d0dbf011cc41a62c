// Input files that stop, skip or stray: each row runs kestrel-cl or
// merlin-cl on a small file and checks its status, its message and that the
// factors file holds exactly the divisors, by brute force, of the terms the
// file lists and the run can search.
#include <gtest/gtest.h>
#include <primesieve.h>

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "tests/search_runs.h"

namespace {

// 10^13 and the three million after it.
constexpr uint64_t pmin = 10000000000000ull, pmax = 10000003000000ull;

std::vector<std::string> brute_force(const std::vector<listed_term> &terms) {
  return listed_term_factors(terms, pmin, pmax);
}

struct fault_case {
  const char *name;
  bool twin;
  std::string text;   // the input file; "" for none
  strings options;    // besides -i, -p and -P
  int status;
  std::string message;              // on standard error; "" for no word on the input file
  std::vector<listed_term> searched;  // what the run must search
  bool has_divisor;                   // some searched term has a divisor in the range
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class InputFaults : public testing::TestWithParam<fault_case> {};

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST_P(InputFaults, SearchWhatTheFileListsOrSaySo) {
  const fault_case &c = GetParam();
  const std::vector<std::string> expected = brute_force(c.searched);
  ASSERT_EQ(!expected.empty(), c.has_divisor) << "the row does not show what it should";
  scratch_dir dir;
  strings args = {c.twin ? "merlin-cl" : "kestrel-cl", "-p", std::to_string(pmin), "-P",
                  std::to_string(pmax)};
  if (!c.text.empty()) {
    dir.write("terms.txt", c.text);
    args.insert(args.end(), {"-i", "terms.txt"});
  }
  args.insert(args.end(), c.options.begin(), c.options.end());
  process_result r = run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, device_env);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, c.status & 0xff) << r.err;
  if (c.message.empty()) {
    EXPECT_FALSE(contains(r.err, "Input file `")) << r.err;
  } else {
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
  const char *factors = c.twin ? "mefactors.txt" : "kefactors.txt";
  const bool searched = contains(r.err, "Sieve complete");
  if (c.status == 0 || searched) {
    EXPECT_TRUE(searched) << r.err;
    EXPECT_EQ(sorted_lines(dir.read(factors)), expected);
  } else {
    EXPECT_FALSE(dir.exists(factors)) << "refused, yet a factors file was made";
  }
}

const char *const read_stop = "Input file `terms.txt': reading stopped at line ";
const std::string rest_unsearched = ", the rest of the file is not searched\n";

// The example terms: each has one divisor in the range but 496459*2^2097+1,
// 496459*2^2107+1, 496459*2^2095-1 and 37137*2^2057+1, which have none.
INSTANTIATE_TEST_SUITE_P(
    Files, InputFaults,
    testing::Values(
        // All four ranges given: format and sign still come from the first header.
        fault_case{"newpgen_with_all_four_ranges", false, "1000000000:P:1:2:1\n496459 2095\n",
                   {"-k", "496459", "-K", "496459", "-n", "2095", "-N", "2096"}, 0, "",
                   {{496459, 2095, 1}}, true},
        fault_case{"abcd_minus_with_all_four_ranges", false, "ABCD 1066913*2^$a-1 [2529]\n",
                   {"-k", "1066913", "-K", "1066913", "-n", "2529", "-N", "2530"}, 0, "",
                   {{1066913, 2529, -1}}, true},
        fault_case{"newpgen_minus_with_all_four_ranges_despite_no_riesel", false,
                   "1000000000:P:1:2:255\n1066913 2529\n",
                   {"-k", "1066913", "-K", "1066913", "-n", "2529", "-N", "2530"}, 0, "",
                   {{1066913, 2529, -1}}, true},
        // Reading that stops short of the end: what was read is searched, and said.
        fault_case{"abcd_indented_header", false,
                   "ABCD 496459*2^$a+1 [2095]\n ABCD 2621029*2^$a+1 [2553]\n", {}, -140,
                   read_stop + std::string("2") + rest_unsearched, {{496459, 2095, 1}}, true},
        fault_case{"abcd_space_before_a_difference", false,
                   "ABCD 496459*2^$a+1 [2095]\n 2\nABCD 2621029*2^$a+1 [2553]\n", {}, -140,
                   read_stop + std::string("2") + rest_unsearched, {{496459, 2095, 1}}, true},
        fault_case{"abcd_junk_line", false,
                   "ABCD 496459*2^$a+1 [2095]\n2\nsee below\nABCD 2621029*2^$a+1 [2553]\n", {},
                   -140, read_stop + std::string("3") + rest_unsearched,
                   {{496459, 2095, 1}, {496459, 2097, 1}}, true},
        fault_case{"abcd_header_cut_at_the_end", false,
                   "ABCD 2621029*2^$a+1 [2553]\nABCD 496459*2^$a+1", {}, -140,
                   read_stop + std::string("2") + rest_unsearched, {{2621029, 2553, 1}}, true},
        fault_case{"abcd_empty_line_in_a_block", false,
                   "ABCD 496459*2^$a+1 [2095]\n2\n\n10\nABCD 2621029*2^$a+1 [2553]\n", {}, -140,
                   "Input file `terms.txt': scanning stopped at line 4, 2 terms after it outside "
                   "the ranges found, not searched\n",
                   {{496459, 2095, 1}, {496459, 2097, 1}}, true},
        fault_case{"twin_abcd_junk_line", true,
                   "ABCD (6*$a+3)*2^2057+1 & (6*$a+3)*2^2057-1 [6189]\n#\n"
                   "ABCD (6*$a+3)*2^2095+1 & (6*$a+3)*2^2095-1 [82743]\n",
                   {}, -140, read_stop + std::string("2") + rest_unsearched,
                   {{37137, 2057, 1}, {37137, 2057, -1}}, true},
        fault_case{"newpgen_junk_line", false,
                   "1000000000:P:1:2:1\n2621029 2553\n496459 x\n496459 2095\n", {}, -140,
                   read_stop + std::string("3") + rest_unsearched, {{2621029, 2553, 1}}, true},
        // Its neighbours read to the end, as before and without a word.
        fault_case{"abcd_blank_lines_and_spaces_at_the_end", false,
                   "ABCD 496459*2^$a+1 [2095]\n\nABCD 2621029*2^$a+1 [2553]\n  \n\t\n\n", {}, 0,
                   "", {{496459, 2095, 1}, {2621029, 2553, 1}}, true},
        fault_case{"twin_abcd_indented_header", true,
                   "ABCD (6*$a+3)*2^2095+1 & (6*$a+3)*2^2095-1 [1]\n"
                   "  ABCD (6*$a+3)*2^2057+1 & (6*$a+3)*2^2057-1 [6189]\n",
                   {}, 0, "",
                   {{9, 2095, 1}, {9, 2095, -1}, {37137, 2057, 1}, {37137, 2057, -1}}, true},
        // The twin ABCD format's k is 6a + 3 under any modulus; those of
        // another class are not searched.
        fault_case{"twin_abcd_modulus_12", true,
                   "ABCD (6*$a+3)*2^2057+1 & (6*$a+3)*2^2057-1 [6189]\n1\n",
                   {"-M", "12", "-s", "9"}, 0,
                   "Input file `terms.txt': 1 term with k not in the class 9 mod 12, not searched\n",
                   {{37137, 2057, 1}, {37137, 2057, -1}}, true},
        fault_case{"twin_abcd_modulus_2", true,
                   "ABCD (6*$a+3)*2^2057+1 & (6*$a+3)*2^2057-1 [6189]\n1\n",
                   {"-M", "2", "-s", "1"}, 0, "",
                   {{37137, 2057, 1}, {37137, 2057, -1}, {37143, 2057, 1}, {37143, 2057, -1}},
                   true},
        // An even k would mark the odd k below it, 496459, whose term has a divisor.
        fault_case{"abcd_even_k", false,
                   "ABCD 5*2^$a+1 [2095]\nABCD 496460*2^$a+1 [2095]\n1\n"
                   "ABCD 2621029*2^$a+1 [2553]\n",
                   {}, 0,
                   "Input file `terms.txt': 2 terms with k not in the class 1 mod 2, not searched\n",
                   {{5, 2095, 1}, {2621029, 2553, 1}}, true},
        // Read as written: line ends of a carriage return alone.
        fault_case{"abcd_cr_only", false,
                   "ABCD 496459*2^$a+1 [2095]\r2\r10\rABCD 2621029*2^$a+1 [2553]\r", {}, 0, "",
                   {{496459, 2095, 1}, {496459, 2097, 1}, {496459, 2107, 1}, {2621029, 2553, 1}},
                   true},
        fault_case{"newpgen_cr_only", false, "1000000000:P:1:2:1\r2621029 2553\r496459 2095\r", {},
                   0, "", {{2621029, 2553, 1}, {496459, 2095, 1}}, true},
        // Or stopped at the line that holds more than its numbers: paired
        // across lines, 496459 and 2095 would make a term no one listed.
        fault_case{"newpgen_three_numbers", false,
                   "1000000000:P:1:2:1\n2621029 2553\n1066913 2529 496459\n2095 7\n", {}, -140,
                   read_stop + std::string("3") + rest_unsearched, {{2621029, 2553, 1}}, true},
        fault_case{"abcd_difference_and_number", false, "ABCD 2621029*2^$a+1 [2551]\n2 8\n", {},
                   -140, read_stop + std::string("2") + rest_unsearched, {{2621029, 2551, 1}},
                   false},
        fault_case{"abcd_difference_and_letter", false, "ABCD 2621029*2^$a+1 [2551]\n2x\n", {},
                   -140, read_stop + std::string("2") + rest_unsearched, {{2621029, 2551, 1}},
                   false},
        fault_case{"abcd_difference_and_nul", false,
                   std::string("ABCD 2621029*2^$a+1 [2551]\n2\0\n", 30), {}, -140,
                   read_stop + std::string("2") + rest_unsearched, {{2621029, 2551, 1}}, false},
        // A NewPGen k of another class is counted, as in ABCD files.
        fault_case{"newpgen_even_k", false,
                   "1000000000:P:1:2:1\n496459 2095\n496460 2095\n2621029 2553\n", {}, 0,
                   "Input file `terms.txt': 1 term with k not in the class 1 mod 2, not searched\n",
                   {{496459, 2095, 1}, {2621029, 2553, 1}}, true},
        fault_case{"newpgen_twin_k_outside_the_class", true,
                   "1000000000:T:0:2:3\n37137 2057\n37139 2057\n", {}, 0,
                   "Input file `terms.txt': 1 term with k not in the class 3 mod 6, not searched\n",
                   {{37137, 2057, 1}, {37137, 2057, -1}}, true},
        // The file's sign over the option's, as before.
        fault_case{"abcd_plus_with_riesel", false, "ABCD 496459*2^$a+1 [2095]\n", {"-R"}, 0, "",
                   {{496459, 2095, 1}}, true},
        // Refused before the search.
        fault_case{"bitmaps_beyond_the_machines_memory", false,
                   "ABCD 1*2^$a+1 [64]\nABCD 205000000001*2^$a+1 [3000]\n", {}, 1,
                   "malloc: Cannot allocate memory\n", {}, false},
        fault_case{"no_nmax_without_a_file", false, "", {"-k", "1", "-K", "2e11", "-n", "64"},
                   -178, "Please specify an input file or all of kmin, kmax, and nmax\n", {},
                   false}),
    [](const testing::TestParamInfo<fault_case> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A thousand headers of a Proth ABCD file, one k every 5000 slots of 368
// bytes: 1.84 GB of bitmap of which each term touches a page of its own.
TEST(SparseInputFile, KeepsTheBitmapsResidentSizeSmall) {
  std::string text;
  for (uint64_t i = 0; i < 1000; i++)
    text += "ABCD " + std::to_string(1 + 10000 * i) + "*2^$a+1 [" + (i == 999 ? "3000" : "64") +
            "]\n";
  const uint64_t bitmap_bytes = 5000000ull * 368;
  scratch_dir dir;
  dir.write("terms.txt", text);
  const uint64_t p = 20000000000000ull;
  process_result r = run_process(
      KESTREL_CL_PATH,
      {"kestrel-cl", "-i", "terms.txt", "-p", std::to_string(p), "-P", std::to_string(p + 100000)},
      dir, device_env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Read 1000 terms from ABCD format input file `terms.txt'\n")) << r.out;
  // Huge pages would make each term's page 2 MiB: all of the bitmap.
  EXPECT_LT((uint64_t)r.max_rss_kb * 1024, bitmap_bytes / 4) << r.max_rss_kb << " KiB";
}

}  // namespace
