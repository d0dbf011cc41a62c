// Whole runs of kestrel-cl and merlin-cl on input files with exponents near
// 2^31 and 2^32, up to 2^32 - 2, the largest n a file gives: the factors
// file must hold exactly the lines a direct power finds over the primes of
// each tiny p range.
#include <gtest/gtest.h>
#include <primesieve.h>

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "tests/search_runs.h"

namespace {

using u128 = unsigned __int128;

struct term {
  uint64_t k;
  uint32_t n;
};

enum class format { newpgen, abcd };

struct exponent_case {
  const char *name;
  bool twin;
  int sign;  // Proth search: the file's form
  format file;
  std::vector<term> terms;  // one k, n ascending
  uint64_t pmin, pmax;
  strings extra;
  const char *known;  // a line the range holds, found apart (and checked here)
};

void PrintTo(const exponent_case &c, std::ostream *os) { *os << c.name; }

// k*2^n + c mod p by a direct power.
bool divides(uint64_t p, uint64_t k, uint32_t n, int c) {
  u128 t = 1, b = 2;
  for (uint32_t e = n; e != 0; e >>= 1, b = b * b % p)
    if (e & 1) t = t * b % p;
  return ((u128)k % p * t + p + c) % p == 0;
}

std::string line_of(uint64_t p, uint64_t k, uint32_t n, int c) {
  char line[96];
  snprintf(line, sizeof line, "%" PRIu64 " | %" PRIu64 "*2^%u%+d", p, k, n, c);
  return line;
}

std::string file_text(const exponent_case &c) {
  const uint64_t k = c.terms.front().k;
  std::string text;
  if (c.file == format::newpgen) {
    text = c.twin ? "1000000000:T:1:2:3\n" : c.sign > 0 ? "1000000000:P:1:2:1\n"
                                                        : "1000000000:P:1:2:-1\n";
    for (const term &t : c.terms) text += std::to_string(t.k) + " " + std::to_string(t.n) + "\n";
  } else if (c.twin) {  // a block per n, k = 6a + 3
    for (const term &t : c.terms) {
      const std::string n = std::to_string(t.n);
      text += "ABCD (6*$a+3)*2^" + n + "+1 & (6*$a+3)*2^" + n + "-1 [" +
              std::to_string((t.k - 3) / 6) + "]\n";
    }
  } else {  // one block: the first n, then differences
    text = "ABCD " + std::to_string(k) + "*2^$a" + (c.sign > 0 ? "+" : "-") + "1 [" +
           std::to_string(c.terms.front().n) + "]\n";
    for (size_t i = 1; i < c.terms.size(); i++)
      text += std::to_string(c.terms[i].n - c.terms[i - 1].n) + "\n";
  }
  return text;
}

// Every prime of the range against every listed term in the searched forms.
std::vector<std::string> expected_lines(const exponent_case &c) {
  std::vector<std::string> lines;
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, c.pmin, c.pmax);
  for (uint64_t p = primesieve_next_prime(&it); p < c.pmax; p = primesieve_next_prime(&it))
    for (const term &t : c.terms)
      for (int form : {1, -1})
        if ((c.twin || form == c.sign) && divides(p, t.k, t.n, form))
          lines.push_back(line_of(p, t.k, t.n, form));
  primesieve_free_iterator(&it);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class LargeExponents : public testing::TestWithParam<exponent_case> {};

TEST_P(LargeExponents, FactorsFileHoldsExactlyTheDivisors) {
  const exponent_case &c = GetParam();
  const std::vector<std::string> expected = expected_lines(c);
  ASSERT_NE(std::find(expected.begin(), expected.end(), c.known), expected.end())
      << "the row's own factor: " << c.known;
  scratch_dir dir;
  dir.write("terms.txt", file_text(c));
  strings args = {c.twin ? "merlin-cl" : "kestrel-cl", "-p", std::to_string(c.pmin), "-P",
                  std::to_string(c.pmax), "-i", "terms.txt"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const process_result r =
      run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, device_env);
  ASSERT_EQ(r.signal, 0) << r.err;
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const char *factors = c.twin ? "mefactors.txt" : "kefactors.txt";
  const std::string text = dir.exists(factors) ? dir.read(factors) : "";
  EXPECT_EQ(sorted_lines(text), expected) << r.out << r.err;
  EXPECT_EQ(factor_lines_of_stdout(r.out), expected) << r.out;
}

// The p ranges surround primes found apart for each row: a p dividing
// k*2^n+c with k small enough for the search's nstep rule; the rows with
// k = 1 use p | 2^m+1 (2^n+1 for n = m mod 2m) or p | 2^m-1 (2^n-1 for
// n = 0 mod m), whose nstep gives the kernel's 32 form.
INSTANTIATE_TEST_SUITE_P(
    Runs, LargeExponents,
    testing::Values(
        exponent_case{"riesel_newpgen_two_n_near_2_32", false, -1, format::newpgen,
                      {{3799, 4294967000u}, {3799, 4294967289u}}, 4400014810391ull,
                      4400014810392ull, {}, "4400014810391 | 3799*2^4294967289-1"},
        exponent_case{"plus_at_the_top", false, 1, format::abcd,
                      {{93264372757ull, 4294967000u}, {93264372757ull, 4294967294u}},
                      1125899906897049ull, 1125899906899049ull, {},
                      "1125899906898049 | 93264372757*2^4294967294+1"},
        exponent_case{"riesel_at_the_top", false, -1, format::abcd,
                      {{1753856839859ull, 4294966000u}, {1753856839859ull, 4294967294u}},
                      4503599627721051ull, 4503599627723051ull, {},
                      "4503599627722051 | 1753856839859*2^4294967294-1"},
        exponent_case{"twin_plus_at_the_top", true, 1, format::newpgen,
                      {{511905092859ull, 4294967293u}, {511905092859ull, 4294967294u}},
                      2251799814818923ull, 2251799814820923ull, {},
                      "2251799814819923 | 511905092859*2^4294967293+1"},
        exponent_case{"twin_minus_at_the_top", true, 1, format::abcd,
                      {{313210990497ull, 4294960000u}, {313210990497ull, 4294967294u}},
                      18014398509571749ull, 18014398509573749ull, {},
                      "18014398509572749 | 313210990497*2^4294967294-1"},
        exponent_case{"plus_across_2_31", false, 1, format::newpgen,
                      {{22928094713ull, 2147483647u}, {22928094713ull, 2147483648u}},
                      562949955439861ull, 562949955441861ull, {},
                      "562949955440861 | 22928094713*2^2147483647+1"},
        exponent_case{"riesel_across_2_31", false, -1, format::abcd,
                      {{561837060003ull, 2147483640u}, {561837060003ull, 2147483648u}},
                      9007199254801921ull, 9007199254803921ull, {},
                      "9007199254802921 | 561837060003*2^2147483648-1"},
        exponent_case{"twin_minus_across_2_31", true, 1, format::newpgen,
                      {{15833315487ull, 2147483647u}, {15833315487ull, 2147483649u}},
                      1125899907937167ull, 1125899907939167ull, {},
                      "1125899907938167 | 15833315487*2^2147483649-1"},
        exponent_case{"twin_plus_across_2_31", true, 1, format::abcd,
                      {{363622555155231ull, 2147483648u}, {363622555155231ull, 2147483650u}},
                      72057594037941109ull, 72057594037943109ull, {},
                      "72057594037942109 | 363622555155231*2^2147483648+1"},
        exponent_case{"form32_plus_at_the_top", false, 1, format::newpgen,
                      {{1, 4294967201u}, {1, 4294967294u}}, 28059810761433ull,
                      28059810763433ull, {}, "28059810762433 | 1*2^4294967201+1"},
        exponent_case{"form32_riesel_at_the_top", false, -1, format::newpgen,
                      {{1, 4294967257u}, {1, 4294967294u}}, 4432676797593ull, 4432676799593ull,
                      {}, "4432676798593 | 1*2^4294967257-1"},
        exponent_case{"form32_twin_at_the_top", true, 1, format::newpgen,
                      {{1, 4294967257u}, {1, 4294967294u}}, 4432676797593ull, 4432676799593ull,
                      {"-M", "2", "-s", "1"}, "4432676798593 | 1*2^4294967257-1"},
        // More than 2^31 exponents from below 2^31 to near 2^32: on a CPU
        // device the launch span stops at 2^31, so a second launch starts past
        // 2^31 and ends past 2^32. The device walks 2^31 exponents (about half
        // a minute for one core).
        exponent_case{"range_wider_than_2_31", false, 1, format::newpgen,
                      {{1, 2147483097u}, {1, 4294967201u}}, 28059810761433ull,
                      28059810763433ull, {}, "28059810762433 | 1*2^4294967201+1"}),
    [](const testing::TestParamInfo<exponent_case> &info) { return std::string(info.param.name); });

}  // namespace
