// The factor checker as a process: a table of factors files, each line
// built by exact 128-bit arithmetic here, and the verdict, messages and
// status the checker must give for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/search_runs.h"

namespace {

using u128 = unsigned __int128;

// Squares and multiplies through the bits of e from the lowest up. The 128-bit products hold any
// two residues of a 64-bit m.
uint64_t power_mod(uint64_t b, uint64_t e, uint64_t m) {
  u128 r = 1, x = b % m;
  for (; e; e >>= 1, x = x * x % m)
    if (e & 1) r = r * x % m;
  return (uint64_t)r;
}

// Primes just above 2^42, by trial division.
uint64_t prime_at_or_above(uint64_t x) {
  // Setting the low bit leaves only odd candidates, so 2 is never tried as a divisor. A prime near
  // 2^42 costs about a million divisions. Meant for x of 3 or more.
  for (x |= 1;; x += 2) {
    bool prime = true;
    for (uint64_t q = 3; q * q <= x && prime; q += 2) prime = x % q != 0;
    if (prime) return x;
  }
}

// The constants below are computed from this one at start-up, in the order they are written, so it
// has to stay above them.
const uint64_t p0 = prime_at_or_above((1ull << 42) + 1000);

// The k < p0 with p0 | k*2^n+c: k = -c*2^-n (mod p0), by Fermat.
uint64_t k_for(uint32_t n, int c) {
  // 2^(p0-1) = 1 (mod p0), so 2^-n is 2 to the power p0-1-n. Reducing n first keeps the exponent
  // from wrapping below zero. With 7 in place of p0 and n = 1: 2^5 = 32 = 4 (mod 7), so k is 3 for
  // c = 1 (3*2+1 = 7) and 4 for c = -1 (4*2-1 = 7).
  const uint64_t inverse = power_mod(2, (p0 - 1) - n % (p0 - 1), p0);
  return c > 0 ? p0 - inverse : inverse;
}

// Ends in a line feed, which the torn-line and CR LF cases take off again.
std::string line(uint64_t p, uint64_t k, uint32_t n, int c) {
  return std::to_string(p) + " | " + std::to_string(k) + "*2^" + std::to_string(n) +
         (c > 0 ? "+1\n" : "-1\n");
}

const uint32_t n0 = 1000;
// The two add up to p0, which is odd, so one of them is even: the good cases also show that the
// checker accepts an even k.
const uint64_t k_plus = k_for(n0, 1), k_minus = k_for(n0, -1);
const std::string plus_line = line(p0, k_plus, n0, 1);
const std::string minus_line = line(p0, k_minus, n0, -1);
// 1048573 * 4194301, both prime: a composite of the size of a real p.
const std::string composite_line = line(1048573ull * 4194301ull, 5, 100, 1);
// k*2^n = -1 (mod p0) doubles to -2 at n0 + 1, and adding 1 gives -1, never 0. So p0 surely does
// not divide this number.
const std::string undivided_line = line(p0, k_plus, n0 + 1, 1);

struct audit_case {
  const char *name;
  bool twin;
  std::string text;
  strings options;
  // As the program returns it, before the system cuts it to 8 bits.
  int status;
  std::string summary;  // on standard output; "" for none
  strings messages;     // on standard error
};

void PrintTo(const audit_case &c, std::ostream *os) { *os << c.name; }

// Empty: it only carries the table row to the test.
class Audit : public testing::TestWithParam<audit_case> {};

TEST_P(Audit, JudgesEachLineOnItsOwn) {
  const audit_case &c = GetParam();
  scratch_dir dir;
  // This row is known by its name, since an empty text alone means an empty file. The std::string
  // makes it a comparison of text, not of pointers.
  if (c.name != std::string("missing")) dir.write("factors.txt", c.text);
  strings args = {c.twin ? "merlin-cl" : "kestrel-cl", "--audit=factors.txt"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  process_result r = run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir);
  // Checked on its own, because a child ended by a signal leaves exit_status at -1.
  EXPECT_EQ(r.signal, 0);
  // Only the low 8 bits of a status reach the parent: -108 arrives as 148.
  EXPECT_EQ(r.exit_status, c.status & 0xff) << r.out << r.err;
  if (!c.summary.empty()) {
    // The prefix and the line feed pin the end of the summary, so text added after it would fail
    // the test.
    EXPECT_NE(r.out.find("factors.txt: " + c.summary + "\n"), std::string::npos) << r.out;
  }
  // Each expected message must be there; further ones go unnoticed.
  for (const std::string &m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
  // No device and no search: nothing but the file is left.
  EXPECT_EQ(r.err.find("Sieve started"), std::string::npos) << r.err;
  // run_process has already deleted its two output files, so the count shows what the checker
  // itself left behind.
  EXPECT_EQ(dir.list().size(), c.name == std::string("missing") ? 0u : 1u);
}

// Builds the checker's own wording, where only the duplicates have a singular: 1 duplicate, but 0
// duplicates.
std::string summary(int valid, int invalid, int duplicates, int outside) {
  return std::to_string(valid) + " valid, " + std::to_string(invalid) + " invalid, " +
         std::to_string(duplicates) + (duplicates == 1 ? " duplicate, " : " duplicates, ") +
         std::to_string(outside) + " out of range";
}

// Lines count from 1.
std::string at(int number, const std::string &reason) {
  return "factors.txt:" + std::to_string(number) + ": " + reason + "\n";
}

// The text must not be empty.
std::string without_last_line_feed(std::string text) {
  text.pop_back();
  return text;
}

// An invalid or out-of-range line makes the status 1; a duplicate alone leaves it 0. kmax is
// inclusive while pmax and nmax are not, so inside_all_bounds passes k_plus itself but p0 + 1 and
// n0 + 1. k_outside_the_class picks whichever of the shifts 1 and 2 k_plus does not have modulo 3.
// The garbage text needs its length of 15 because it holds zero bytes, and its literal is split so
// that the E is not read as part of the hex escape. Names become test names, so they keep to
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
        audit_case{"k_above_kmax", false, plus_line, {"-K", std::to_string(k_plus - 1)}, 1,
                   summary(0, 0, 0, 1), {at(1, "k is above kmax")}},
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

}  // namespace
