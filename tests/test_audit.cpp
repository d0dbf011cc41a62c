// The factor checker as a process: a table of factors files, each line
// built by exact 128-bit arithmetic here, and the verdict, messages and
// status the checker must give for it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/search_runs.h"

namespace {

using u128 = unsigned __int128;

// Square and multiply from the lowest bit of e up. The products are taken in 128 bits, since two
// residues of a 43-bit modulus do not fit in 64.
uint64_t power_mod(uint64_t b, uint64_t e, uint64_t m) {
  u128 r = 1, x = b % m;
  for (; e; e >>= 1, x = x * x % m)
    if (e & 1) r = r * x % m;
  return (uint64_t)r;
}

// Primes just above 2^42, by trial division.
uint64_t prime_at_or_above(uint64_t x) {
  // Setting the low bit moves an even x up to the next odd number; an x that is already an odd
  // prime is returned as it is. Near 2^42 a prime costs about a million divisions, as q runs up to
  // 2^21.
  for (x |= 1;; x += 2) {
    bool prime = true;
    for (uint64_t q = 3; q * q <= x && prime; q += 2) prime = x % q != 0;
    if (prime) return x;
  }
}

// The one prime nearly all the lines below are built on. The constants that use it are computed at
// program start in the order they are defined, so it has to stay above them.
const uint64_t p0 = prime_at_or_above((1ull << 42) + 1000);

// The k < p0 with p0 | k*2^n+c: k = -c*2^-n (mod p0), by Fermat.
uint64_t k_for(uint32_t n, int c) {
  // 2^(p0-1) is 1 mod p0, so 2^(p0-1-n) is the inverse of 2^n; the remainder of n keeps the
  // subtraction from wrapping. With 7 for p0 and n = 2 this is 2^4 = 16 = 2, and k = 7 - 2 = 5 for
  // c = +1: 5*4 + 1 = 21 = 3*7.
  const uint64_t inverse = power_mod(2, (p0 - 1) - n % (p0 - 1), p0);
  return c > 0 ? p0 - inverse : inverse;
}

// Written apart from factor_line, and with the line feed included, so that lines can be joined
// into a whole file with +.
std::string line(uint64_t p, uint64_t k, uint32_t n, int c) {
  return std::to_string(p) + " | " + std::to_string(k) + "*2^" + std::to_string(n) +
         (c > 0 ? "+1\n" : "-1\n");
}

const uint32_t n0 = 1000;
// The two k add up to p0, which is odd, so exactly one of them is odd. The cases that move the k
// bounds by a few units also count on k_plus being 1 mod 6.
const uint64_t k_plus = k_for(n0, 1), k_minus = k_for(n0, -1);
const std::string plus_line = line(p0, k_plus, n0, 1);
const std::string minus_line = line(p0, k_minus, n0, -1);
// 1048573 * 4194301, both prime: a composite of the size of a real p.
const std::string composite_line = line(1048573ull * 4194301ull, 5, 100, 1);
// One doubling too many: k_plus*2^n0 is -1 mod p0, so this number is -2 + 1 = -1 mod p0 and p0
// cannot divide it.
const std::string undivided_line = line(p0, k_plus, n0 + 1, 1);

// A factor of p0 from n0 on whose k is s mod m: the twin search's class.
struct class_line {
  // Kept beside the text so that a case can put its k bounds a few units away from it.
  uint64_t k;
  std::string text;
};
// Each step of n halves k mod p0, which moves it through the residue classes until one fits. The
// class has to be one that k can reach, or the loop does not end.
class_line line_in_class(int c, uint64_t m, uint64_t s) {
  uint32_t n = n0;
  while (k_for(n, c) % m != s) n++;
  return {k_for(n, c), line(p0, k_for(n, c), n, c)};
}
// Its k is 3 mod 6, which the cases for moved bounds use. Were k 21, a kmin of 23 would move down
// to 21 and a kmax of 18 up to 21, both letting it in, but a kmax of 17 would become 15 and shut
// it out.
const class_line twin_class = line_in_class(-1, 6, 3);

// 5*2^48+1 = 3 * 29 * 16176722799463: a p above 2^42 of a small k and n,
// below the nmin a search from 2^42 with kmax 1000 starts at.
const std::string low_n_line = "16176722799463 | 5*2^48+1\n";
const std::string two_42 = "4398046511104";
// Expected for a fragment that is followed by a line feed and further lines. A last line that
// lacks its line feed has a different message, even when the rest of it is whole.
const std::string torn_start =
    "likely torn: only the start of a factor line, as left by a run stopped while writing it";

// One file, the options it is checked with and the outcome. The text is the whole file, byte for
// byte, so line endings and zero bytes are part of a case.
struct audit_case {
  const char *name;
  bool twin;
  std::string text;
  strings options;
  // The value as the program returns it, negative ones included. The system passes on only the low
  // eight bits, so -108 is seen as 148.
  int status;
  std::string summary;  // on standard output; "" for none
  // Each has to occur somewhere in the output; others beside them do not fail the case, so the
  // counts in summary are what catches an extra bad line.
  strings messages;     // on standard error
};

// GoogleTest calls this to show a parameter, and would otherwise print the bytes of the struct.
void PrintTo(const audit_case &c, std::ostream *os) { *os << c.name; }

class Audit : public testing::TestWithParam<audit_case> {};

// Writes the case's text to a fresh directory, runs the checker there and looks at status,
// summary, messages and what is left in the directory. The file is named without a path, so
// messages begin with plain factors.txt.
TEST_P(Audit, JudgesEachLineOnItsOwn) {
  const audit_case &c = GetParam();
  scratch_dir dir;
  // The name is compared as a string, since comparing two char pointers would compare addresses.
  // The case called missing leaves the file out, and its name is tied to this line and to the
  // directory count at the end.
  if (c.name != std::string("missing")) dir.write("factors.txt", c.text);
  strings args = {c.twin ? "merlin-cl" : "kestrel-cl", "--audit=factors.txt"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  process_result r = run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir);
  // Tells a crash from a wrong verdict: a child ended by a signal has no exit status of its own.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, c.status & 0xff) << r.out << r.err;
  if (!c.summary.empty()) {
    // The file name before the summary and the line feed after it pin both ends, so an expected "1
    // valid" cannot match inside "11 valid".
    EXPECT_NE(r.out.find("factors.txt: " + c.summary + "\n"), std::string::npos) << r.out;
  }
  for (const std::string &m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
  // No device and no search: nothing but the file is left.
  EXPECT_EQ(r.err.find("Sieve started"), std::string::npos) << r.err;
  // The missing case expects an empty directory, so the checker must not create the file it was
  // asked to read.
  EXPECT_EQ(dir.list().size(), c.name == std::string("missing") ? 0u : 1u);
}

// Only a count of exactly one takes the singular: "1 duplicate", but "0 duplicates".
std::string summary(int valid, int invalid, int duplicates, int outside) {
  return std::to_string(valid) + " valid, " + std::to_string(invalid) + " invalid, " +
         std::to_string(duplicates) + (duplicates == 1 ? " duplicate, " : " duplicates, ") +
         std::to_string(outside) + " out of range";
}

// Lines are numbered from 1. The line feed at the end makes the reason match up to the end of the
// message, not just its beginning.
std::string at(int number, const std::string &reason) {
  return "factors.txt:" + std::to_string(number) + ": " + reason + "\n";
}

// The text must not be empty, as pop_back needs a character to remove. Used both to put "\r\n" in
// place of the line feed and to leave a last line torn.
std::string without_last_line_feed(std::string text) {
  text.pop_back();
  return text;
}

// Bounds come in pairs one step either side of the edge. With k_plus = 6a+1 in class 1 mod 6, a
// kmin of k_plus+4 = 6a+5 moves down to 6a+1 and lets it in, while k_plus+5 = 6a+6 becomes 6a+7
// and does not. A pmin of p0 - 10^9 ends the default range at p0, which is excluded; one more
// includes it. The k of (p0-1)/2 at n = 1 makes the number p0 itself. The garbage text states its
// length because it holds zero bytes. Names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, Audit,
    testing::Values(
        audit_case{"good", false, plus_line, {}, 0, summary(1, 0, 0, 0), {}},
        audit_case{"good_crlf", false, without_last_line_feed(plus_line) + "\r\n", {}, 0,
                   summary(1, 0, 0, 0), {}},
        audit_case{"good_riesel", false, minus_line, {"-R"}, 0, summary(1, 0, 0, 0), {}},
        audit_case{"twin_both_signs", true, plus_line + minus_line, {}, 0, summary(2, 0, 0, 0), {}},
        audit_case{"empty_lines_passed_over", true, "\n" + plus_line + "\r\n" + minus_line, {}, 0,
                   summary(2, 0, 0, 0), {}},
        audit_case{"inside_all_bounds", false, plus_line,
                   {"-p", std::to_string(p0), "-P", std::to_string(p0 + 1), "-k",
                    std::to_string(k_plus), "-K", std::to_string(k_plus), "-n",
                    std::to_string(n0), "-N", std::to_string(n0 + 1)},
                   0, summary(1, 0, 0, 0), {}},
        audit_case{"composite_p", false, plus_line + composite_line, {}, 1, summary(1, 1, 0, 0),
                   {at(2, "p is not a prime")}},
        audit_case{"p_not_dividing", false, undivided_line + plus_line, {}, 1, summary(1, 1, 0, 0),
                   {at(1, "p does not divide the number")}},
        audit_case{"wrong_sign", false, plus_line + minus_line, {}, 1, summary(1, 1, 0, 0),
                   {at(2, "the number is k*2^n-1, the search k*2^n+1")}},
        audit_case{"wrong_sign_riesel", false, plus_line, {"--riesel"}, 1, summary(0, 1, 0, 0),
                   {at(1, "the number is k*2^n+1, the search k*2^n-1")}},
        audit_case{"p_at_pmax", false, plus_line, {"-P", std::to_string(p0)}, 1,
                   summary(0, 0, 0, 1), {at(1, "p is not below pmax")}},
        audit_case{"p_below_pmin", false, plus_line, {"-p", std::to_string(p0 + 2)}, 1,
                   summary(0, 0, 0, 1), {at(1, "p is below pmin")}},
        audit_case{"k_above_kmax", false, plus_line, {"-K", std::to_string(k_plus - 2)}, 1,
                   summary(0, 0, 0, 1), {at(1, "k is above kmax")}},
        // The search moves the k bounds into the class: -k 1 -K 10 searches
        // up to 11, and -M 6 -s 1 -k 5 from 1.
        audit_case{"kmax_moved_up_into_the_class", false, plus_line,
                   {"-K", std::to_string(k_plus - 1)}, 0, summary(1, 0, 0, 0), {}},
        audit_case{"kmin_moved_down_into_the_class", false, plus_line,
                   {"-M", "6", "-s", "1", "-k", std::to_string(k_plus + 4)}, 0,
                   summary(1, 0, 0, 0), {}},
        audit_case{"kmin_moved_to_the_next_of_the_class", false, plus_line,
                   {"-M", "6", "-s", "1", "-k", std::to_string(k_plus + 5)}, 1,
                   summary(0, 0, 0, 1), {at(1, "k is below kmin")}},
        audit_case{"twin_kmin_moved_down", true, twin_class.text,
                   {"-k", std::to_string(twin_class.k + 2)}, 0, summary(1, 0, 0, 0), {}},
        audit_case{"twin_kmax_moved_up", true, twin_class.text,
                   {"-K", std::to_string(twin_class.k - 3)}, 0, summary(1, 0, 0, 0), {}},
        audit_case{"twin_kmax_moved_down", true, twin_class.text,
                   {"-K", std::to_string(twin_class.k - 4)}, 1, summary(0, 0, 0, 1),
                   {at(1, "k is above kmax")}},
        // A search has a class even when none is given: 3 mod 6 in merlin-cl.
        audit_case{"twin_default_class", true, twin_class.text + plus_line,
                   {"-n", std::to_string(n0)}, 1, summary(1, 0, 0, 1),
                   {at(2, "k is not of the class")}},
        audit_case{"twin_no_search_no_class", true, plus_line, {}, 0, summary(1, 0, 0, 0), {}},
        // Without -n the search starts at 2*log2(pmin) - log2(kmax) - 1 = 74.
        audit_case{"n_below_the_default_nmin", false, low_n_line,
                   {"-p", two_42, "-P", "2e13", "-K", "1000", "-N", "1000"}, 1, summary(0, 0, 0, 1),
                   {at(1, "n is below nmin")}},
        audit_case{"n_at_the_nmin_given", false, low_n_line,
                   {"-p", two_42, "-P", "2e13", "-K", "1000", "-n", "48", "-N", "1000"}, 0, summary(1, 0, 0, 0),
                   {}},
        // Without -P the search ends at pmin + 10^9.
        audit_case{"p_at_the_default_pmax", false, plus_line,
                   {"-p", std::to_string(p0 - 1000000000)}, 1, summary(0, 0, 0, 1),
                   {at(1, "p is not below pmax")}},
        audit_case{"p_below_the_default_pmax", false, plus_line,
                   {"-p", std::to_string(p0 - 999999999)}, 0, summary(1, 0, 0, 0), {}},
        // Only an odd prime below the number is a factor.
        audit_case{"p_two", true, "2 | 5*2^100+1\n2 | 7*2^3-1\n" + plus_line, {}, 1,
                   summary(1, 2, 0, 0),
                   {at(1, "p is not an odd prime"), at(2, "p is not an odd prime")}},
        audit_case{"p_not_below_the_number", true,
                   "13 | 3*2^2+1\n7 | 1*2^3-1\n3 | 1*2^0-1\n3 | 0*2^5+1\n" +
                       line(p0, (p0 - 1) / 2, 1, 1) + "3 | 1*2^3+1\n",
                   {}, 1, summary(1, 5, 0, 0),
                   {at(1, "p is not below the number"), at(2, "p is not below the number"),
                    at(3, "p is not below the number"), at(4, "p is not below the number"),
                    at(5, "p is not below the number")}},
        audit_case{"torn_fragment", false, plus_line + "4398046512107 | 7799\n" + minus_line.substr(0, 5) +
                   "\n" + plus_line, {}, 1, summary(1, 2, 1, 0),
                   {at(2, torn_start), at(3, torn_start)}},
        audit_case{"n_below_nmin", false, plus_line, {"-n", std::to_string(n0 + 1)}, 1,
                   summary(0, 0, 0, 1), {at(1, "n is below nmin")}},
        audit_case{"n_at_nmax", false, plus_line, {"-N", std::to_string(n0)}, 1,
                   summary(0, 0, 0, 1), {at(1, "n is not below nmax")}},
        audit_case{"k_outside_the_class", false, plus_line,
                   {"-M", "3", "-s", k_plus % 3 == 1 ? "2" : "1"}, 1, summary(0, 0, 0, 1),
                   {at(1, "k is not of the class")}},
        audit_case{"malformed", false,
                   plus_line + "123 | 5*2^x+1\n" + "4398046511207 | 5*2^100+2\n", {}, 1,
                   summary(1, 2, 0, 0),
                   {at(2, "malformed: not of the form p | k*2^n+1 or p | k*2^n-1"),
                    at(3, "malformed: not of the form p | k*2^n+1 or p | k*2^n-1")}},
        audit_case{"duplicate", false, plus_line + plus_line, {}, 0, summary(1, 0, 1, 0),
                   {at(2, "duplicate of line 1")}},
        audit_case{"torn_last_line", false, plus_line + without_last_line_feed(plus_line), {}, 1,
                   summary(1, 1, 0, 0),
                   {at(2, "torn line: the file ends without its line feed")}},
        audit_case{"empty", false, "", {}, 1, "",
                   {"factors.txt: the file is empty "
                    "(a range without factors says `no factors')\n"}},
        audit_case{"garbage", false, std::string("\x7f" "ELF\x02\x01\x01\0\0\0\n\xff\xfe|\n", 15),
                   {}, 1, summary(0, 2, 0, 0),
                   {"factors.txt: no factor line in the file: not a factors file\n"}},
        audit_case{"no_factors", true, "no factors\n", {}, 0, "no factors", {}},
        audit_case{"no_factors_among_lines", false, "no factors\n" + plus_line, {}, 1,
                   summary(1, 1, 0, 0), {at(1, "`no factors' before factor lines")}},
        audit_case{"missing", false, "", {}, -108, "",
                   {"factors.txt: No such file or directory\n"}}),
    [](const testing::TestParamInfo<audit_case> &info) { return std::string(info.param.name); });

// ---- Two results compared: --audit=FILE --against=OTHER ----

struct pair_case {
  const char *name;
  bool twin;
  std::string text, other;  // "" for OTHER: none written
  strings options;
  // 0 when both files are good and hold the same lines, 2 when both are good but differ, 1 when
  // either has a bad line, and -108 when one cannot be opened. Bad lines outrank a difference.
  int status;
  // Begins with its own colon or space, because it is joined directly to the two file names. An
  // empty one means that standard output is not looked at.
  std::string verdict;  // on standard output, after "factors.txt and other.txt"
  strings messages;     // on standard error
};

void PrintTo(const pair_case &c, std::ostream *os) { *os << c.name; }

class AuditAgainst : public testing::TestWithParam<pair_case> {};

// Runs the comparison once, and for files that differ also runs the checker on each alone, to show
// that the difference is all that is wrong with them.
TEST_P(AuditAgainst, SaysWhetherTwoResultsHoldTheSameFactorLines) {
  const pair_case &c = GetParam();
  scratch_dir dir;
  dir.write("factors.txt", c.text);
  // An empty string stands for no file at all, so a file of zero bytes cannot be put in the table;
  // it has its own test further down.
  if (!c.other.empty()) dir.write("other.txt", c.other);
  strings args = {c.twin ? "merlin-cl" : "kestrel-cl", "--audit=factors.txt",
                  "--against=other.txt"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const char *program = c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH;
  process_result r = run_process(program, args, dir);
  EXPECT_EQ(r.signal, 0);
  // A status of 2 is kept apart from 1 so that a caller can tell two good but different results
  // from a bad one.
  EXPECT_EQ(r.exit_status, c.status & 0xff) << r.out << r.err;
  if (!c.verdict.empty()) {
    EXPECT_NE(r.out.find("factors.txt and other.txt" + c.verdict + "\n"), std::string::npos)
        << r.out;
  }
  for (const std::string &m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Sieve started"), std::string::npos) << r.err;
  // Each file alone passes or fails as --audit has it: a result short of
  // lines passes there, and only the comparison tells.
  if (c.status == 2) {
    for (const char *name : {"--audit=factors.txt", "--audit=other.txt"}) {
      // The same options go along, since a line may be in range only with them. Both runs use the
      // directory of the first, whose files are still there.
      strings alone = {args[0], name};
      alone.insert(alone.end(), c.options.begin(), c.options.end());
      EXPECT_EQ(run_process(program, alone, dir).exit_status, 0) << name;
    }
  }
}

// The factor lines of p0 with an odd k after the one at n: what the
// Proth search's default class reports.
std::string next_plus_line(uint32_t &n) {
  // n moves on before the first look, so the line the caller already has is not given again. It is
  // left at the line found, and the next call goes on from there. An even k is passed over because
  // its number is also that of k/2 at n+1.
  while (k_for(++n, 1) % 2 == 0) {
  }
  return line(p0, k_for(n, 1), n, 1);
}
// Not const, because both calls below advance it. Their order matters: the first gives the line
// after plus_line, the second the one after that.
uint32_t n_of_lines = n0;
const std::string plus_next = next_plus_line(n_of_lines);
const std::string plus_third = next_plus_line(n_of_lines);
// A std::string and not a literal, so that a file name in quotes can be added to it with +.
const std::string only_in = "only in ";

// Files are compared as sets of lines: in the first case the other file has four lines, one of
// them a repeat, and the verdict says 3. In a_line_more the repeated minus_line does not count, so
// just one line is extra. The out_of_range_in_both case holds equal lines and still gives 1, since
// equal bad results are not good ones. Expected messages end with a line from line(), whose line
// feed closes them.
INSTANTIATE_TEST_SUITE_P(
    Results, AuditAgainst,
    testing::Values(
        // Order, repeats and carriage returns aside.
        pair_case{"same_lines_in_another_order", false, plus_line + plus_next + plus_third,
                  plus_third + without_last_line_feed(plus_line) + "\r\n" + plus_next + plus_line,
                  {}, 0, ": the same 3 factor lines", {}},
        pair_case{"twin_both_signs", true, plus_line + minus_line, minus_line + plus_line, {}, 0,
                  ": the same 2 factor lines", {}},
        pair_case{"no_factors_both", false, "no factors\n", "no factors\r\n", {}, 0,
                  ": the same 0 factor lines", {}},
        // Valid lines, but not the same: a line missing, one too many, or
        // lines where the other says there are none.
        pair_case{"a_line_missing", false, plus_line + plus_next + plus_third,
                  plus_line + plus_third, {}, 2,
                  " differ: 1 factor line only in factors.txt, 0 only in other.txt",
                  {only_in + "factors.txt: " + plus_next}},
        pair_case{"a_line_more", true, minus_line, plus_line + minus_line + minus_line, {}, 2,
                  " differ: 0 factor lines only in factors.txt, 1 only in other.txt",
                  {only_in + "other.txt: " + plus_line}},
        pair_case{"lines_against_no_factors", false, "no factors\n", plus_line + plus_next,
                  {"-p", std::to_string(p0), "-P", std::to_string(p0 + 2)}, 2,
                  " differ: 0 factor lines only in factors.txt, 2 only in other.txt",
                  {only_in + "other.txt: " + plus_line, only_in + "other.txt: " + plus_next}},
        // A bad file is a bad result, whatever the other holds.
        pair_case{"a_bad_line_in_other", false, plus_line, plus_line + composite_line, {}, 1, "",
                  {"other.txt:2: p is not a prime"}},
        pair_case{"out_of_range_in_both", false, plus_line, plus_line,
                  {"-P", std::to_string(p0)}, 1, ": the same 1 factor line",
                  {"factors.txt:1: p is not below pmax", "other.txt:1: p is not below pmax"}},
        pair_case{"other_empty", false, plus_line, "", {}, -108, "",
                  {"other.txt: No such file or directory\n"}}),
    [](const testing::TestParamInfo<pair_case> &info) { return std::string(info.param.name); });

// Shares its suite name with the table tests without a clash, as those run under the prefix
// Results.
TEST(AuditAgainst, AnEmptyResultIsBadAndAgainstAloneIsAnOptionError) {
  scratch_dir dir;
  dir.write("factors.txt", plus_line);
  dir.write("other.txt", "");
  process_result r = run_process(
      KESTREL_CL_PATH, {"kestrel-cl", "--audit=factors.txt", "--against=other.txt"}, dir);
  // Not 2: an empty file is no result to compare with, which differs from one that says "no
  // factors".
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("other.txt: the file is empty"), std::string::npos) << r.err;
  // The files are still in place, so the error can only come from the lone option.
  r = run_process(KESTREL_CL_PATH, {"kestrel-cl", "--against=other.txt"}, dir);
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("--against needs --audit=FILE\n"), std::string::npos) << r.err;
}

// A line longer than the checker could hold (here 128 MiB of a hole under
// a 64 MiB address space): judged as one bad line, and the lines after it
// are checked too; a read that fails is an error, not the end of the file.
TEST(AuditReads, ALongLineIsJudgedAndTheRestChecked) {
#ifdef __SANITIZE_ADDRESS__
  // Returns from the test, so nothing below it runs in such a build.
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit in a 64 MiB address space";
#endif
  scratch_dir dir;
  const std::string next = line(p0, k_for(n0 + 1, 1), n0 + 1, 1);
  dir.write("factors.txt", plus_line);
  {
    const int fd = open(dir.file("factors.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The leading line feed ends the long line; without it the good line would be swallowed as its
    // tail.
    const std::string tail = "\n" + next;
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), (off_t)plus_line.size() + (128 << 20)),
              (ssize_t)tail.size());
    close(fd);
  }
  // ulimit -v counts in KiB, so 65536 is 64 MiB, half the length of the line. The argument after
  // the script becomes $0, which spares quoting the path, and exec replaces the shell so that the
  // status and any signal are the checker's own. If the limit cannot be set, && keeps the checker
  // from running without it.
  const process_result r =
      run_process("/bin/sh", {"sh", "-c", "ulimit -v 65536 && exec \"$0\" --audit=factors.txt",
                              KESTREL_CL_PATH},
                  dir);
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  // The second valid line is the one after the hole, which shows that reading went on past the bad
  // line.
  EXPECT_NE(r.out.find("factors.txt: " + summary(2, 1, 0, 0) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(at(2, "malformed: not of the form p | k*2^n+1 or p | k*2^n-1")),
            std::string::npos)
      << r.err;
}

TEST(AuditReads, AFileThatCannotBeReadIsAnError) {
  scratch_dir dir;
  // A directory can be opened for reading, but the read itself fails, so this reaches the read
  // error and not the one for a file that cannot be opened.
  ASSERT_EQ(mkdir(dir.file("factors.txt").c_str(), 0755), 0);
  const process_result r = run_process(KESTREL_CL_PATH, {"kestrel-cl", "--audit=factors.txt"}, dir);
  // 148, the same status as for a file that is not there. A status of 1 would wrongly say that the
  // file was read and found bad.
  EXPECT_EQ(r.exit_status, -108 & 0xff) << r.out << r.err;
  EXPECT_NE(r.err.find("factors.txt: cannot read line 1: Is a directory\n"), std::string::npos)
      << r.err;
}

}  // namespace
