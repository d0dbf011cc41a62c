// The file of remaining terms in process, on bitmaps of several of the
// writer's pieces: random terms of both formats and both searches, some of
// them removed, written and read back by the input readers, against the
// set the test listed less the set it removed. Then the terms the run does
// not search, which the file keeps, read back by a parser of its own; the
// depth in a NewPGen header; and, without an input file, the rectangle's
// terms marked free of small factors against trial division.
#include <gtest/gtest.h>

#include <cinttypes>
#include <map>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "search/input.h"
#include "search/params.h"
#include "search/terms.h"
#include "search/unfactored.h"
#include "tests/input_passes.h"
#include "tests/oracle.h"
#include "tests/process.h"

namespace {

using term = std::pair<uint64_t, uint32_t>;  // k, n
using term_set = std::set<term>;

enum class layout { abcd, newpgen };

struct write_case {
  const char *name;
  bool twin;
  layout form;
  bool by_n;  // NewPGen: the terms sorted by n (else by k)
};

void PrintTo(const write_case &c, std::ostream *os) { *os << c.name; }

void reset_params(bool twin, const std::string &input) {
  static std::string name;
  name = input;
  params = search_params{};
  params.twin = twin;
  params.modulus = twin ? 6 : 2;
  params.modshift = twin ? 3 : 1;
  params.input = name.c_str();
  terms = term_bitmaps{};
  terms.lines_by_n = twin;
}

term_set marked_terms() {
  term_set marked;
  for (uint64_t n = params.nmin; n <= params.nmax; n++)
    for (uint64_t slot = 0; slot <= params.kmax_quot - params.kmin_quot; slot++)
      if (term_listed(slot, (uint32_t)n))
        marked.insert({(params.kmin_quot + slot) * params.modulus + params.modshift, (uint32_t)n});
  return marked;
}

std::string text_of(const write_case &c, const term_set &listed) {
  std::string text;
  if (c.form == layout::newpgen) {
    text = c.twin ? "1000000:T:0:2:3\n" : "1000000:P:1:2:1\n";
    std::vector<term> order(listed.begin(), listed.end());
    if (c.by_n)
      std::stable_sort(order.begin(), order.end(),
                       [](const term &a, const term &b) { return a.second < b.second; });
    for (const term &t : order)
      text += std::to_string(t.first) + " " + std::to_string(t.second) + "\n";
    return text;
  }
  std::map<uint64_t, std::vector<uint64_t>> blocks;  // k or n, then n or a, rising
  for (const term &t : listed) {
    if (c.twin)
      blocks[t.second].push_back((t.first - 3) / 6);
    else
      blocks[t.first].push_back(t.second);
  }
  for (auto &[key, values] : blocks) {
    std::sort(values.begin(), values.end());
    const std::string k = std::to_string(key), first = std::to_string(values[0]);
    text += c.twin ? "ABCD (6*$a+3)*2^" + k + "+1 & (6*$a+3)*2^" + k + "-1 [" + first + "]\n"
                   : "ABCD " + k + "*2^$a+1 [" + first + "]\n";
    for (size_t i = 1; i < values.size(); i++)
      text += std::to_string(values[i] - values[i - 1]) + "\n";
  }
  return text;
}

class UnfactoredWrite : public testing::TestWithParam<write_case> {};

// About 1.6 MB of bitmaps: several pieces, lines that cross from one to
// the next, and the first and last term of the box.
TEST_P(UnfactoredWrite, ReadsBackAsTheListedTermsLessTheRemoved) {
  const write_case &c = GetParam();
  std::mt19937_64 rng(7);
  const uint64_t kmax_slot = 200000;
  const uint32_t nmin = 1000, rows = 64;
  auto k_of = [&](uint64_t slot) { return c.twin ? 6 * slot + 3 : 2 * slot + 1; };
  term_set listed = {{k_of(0), nmin}, {k_of(kmax_slot), nmin + rows - 1}};
  while (listed.size() < 100000)
    listed.insert({k_of(rng() % (kmax_slot + 1)), nmin + (uint32_t)(rng() % rows)});
  scratch_dir dir;
  dir.write("terms.txt", text_of(c, listed));
  reset_params(c.twin, dir.file("terms.txt"));
  ASSERT_EQ(read_input_passes(false), 0);
  ASSERT_EQ(marked_terms(), listed);

  output.name = "";  // no factors file: nothing removed before
  unfactored_init();
  term_set expected;
  size_t i = 0;
  for (const term &t : listed) {
    if (i++ % 5 == 0)
      unfactored_note(t.first, t.second);
    else
      expected.insert(t);
  }
  unfactored_note(listed.begin()->first, listed.begin()->second);  // a term removed twice
  ASSERT_TRUE(unfactored_write_file(dir.file("rest.txt").c_str()));
  EXPECT_FALSE(dir.exists("rest.txt.new"));
  EXPECT_EQ(unfactored_fini(), 0);
  term_bitmaps_free();

  reset_params(c.twin, dir.file("rest.txt"));
  ASSERT_EQ(read_input_passes(false), 0);
  EXPECT_EQ(marked_terms(), expected);
  term_bitmaps_free();
  if (c.form == layout::newpgen) {
    EXPECT_EQ(dir.read("rest.txt").substr(0, 16), dir.read("terms.txt").substr(0, 16));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, UnfactoredWrite,
    testing::Values(write_case{"abcd_proth", false, layout::abcd, false},
                    write_case{"abcd_twin", true, layout::abcd, true},
                    write_case{"newpgen_proth_by_n", false, layout::newpgen, true},
                    write_case{"newpgen_proth_by_k", false, layout::newpgen, false},
                    write_case{"newpgen_twin_by_k", true, layout::newpgen, false}),
    [](const testing::TestParamInfo<write_case> &info) { return std::string(info.param.name); });

// A single term: a piece with nothing after its first term.
TEST(UnfactoredWrite, OneTerm) {
  scratch_dir dir;
  dir.write("terms.txt", "ABCD 5*2^$a+1 [100]\n");
  reset_params(false, dir.file("terms.txt"));
  ASSERT_EQ(read_input_passes(false), 0);
  output.name = "";
  unfactored_init();
  ASSERT_TRUE(unfactored_write_file(dir.file("rest.txt").c_str()));
  EXPECT_EQ(unfactored_fini(), 0);
  term_bitmaps_free();
  EXPECT_EQ(dir.read("rest.txt"), "ABCD 5*2^$a+1 [100]\n");
}


// The terms of a file of remaining terms, each as the format means it
// (k = 6a + 3 in the twin ABCD format), read here on their own.
term_set terms_of(const std::string &text, bool twin) {
  term_set out;
  std::istringstream in(text);
  std::string line;
  uint64_t key = 0, value = 0;
  bool newpgen = false;
  for (bool first = true; std::getline(in, line); first = false) {
    uint64_t a, b;
    char sign;
    if (first && line.find(":2:") != std::string::npos) {
      newpgen = true;
    } else if (newpgen) {
      EXPECT_EQ(sscanf(line.c_str(), "%" SCNu64 " %" SCNu64, &a, &b), 2) << line;
      out.insert({a, (uint32_t)b});
    } else {
      if (twin && sscanf(line.c_str(), "ABCD (6*$a+3)*2^%" SCNu64 "+1 & (6*$a+3)*2^%" SCNu64
                         "-1 [%" SCNu64 "]", &a, &b, &value) == 3) {
        key = a;
      } else if (!twin && sscanf(line.c_str(), "ABCD %" SCNu64 "*2^$a%c1 [%" SCNu64 "]", &key,
                                 &sign, &value) == 3) {
      } else {
        EXPECT_EQ(sscanf(line.c_str(), "%" SCNu64, &a), 1) << line;
        value += a;
      }
      out.insert(twin ? term{6 * value + 3, (uint32_t)key} : term{key, (uint32_t)value});
    }
  }
  return out;
}

struct kept_case {
  const char *name;
  bool twin;
  std::string text;
  uint64_t kmax;
  uint32_t nmax;
  uint32_t modulus, modshift;
  term_set listed;
  term_set proved;  // factors file lines are written for these, each with a divisor
  uint64_t outside;  // the listed terms outside the search
};

void PrintTo(const kept_case &c, std::ostream *os) { *os << c.name; }

class UnfactoredKeeps : public testing::TestWithParam<kept_case> {};

// Every listed term stays unless a factor proves it composite; a line
// with a number that does not divide its term, or of the other form,
// removes nothing.
TEST_P(UnfactoredKeeps, TheTermsTheRunDoesNotSearch) {
  const kept_case &c = GetParam();
  scratch_dir dir;
  dir.write("terms.txt", c.text);
  std::string factors;
  for (const term &t : c.proved) {
    uint64_t p = 3;
    while (!divides_term(p, t.first, t.second, 1)) p += 2;
    factors += std::to_string(p) + " | " + std::to_string(t.first) + "*2^" +
               std::to_string(t.second) + "+1\n";
    factors += std::to_string(p + 2) + " | " + std::to_string(t.first) + "*2^" +
               std::to_string(t.second) + "-1\n";
  }
  for (const term &t : c.listed)
    if (!divides_term(5, t.first, t.second, 1))
      factors += "5 | " + std::to_string(t.first) + "*2^" + std::to_string(t.second) + "+1\n";
  dir.write("factors.txt", factors);
  reset_params(c.twin, dir.file("terms.txt"));
  params.unfactored = "rest.txt";
  params.kmax = c.kmax;
  params.nmax = c.nmax;
  params.modulus = c.modulus;
  params.modshift = c.modshift;
  ASSERT_EQ(read_input_passes(false), 0);
  const std::string factors_name = dir.file("factors.txt");
  output.name = factors_name.c_str();
  output.regular = true;
  unfactored_init();
  ASSERT_TRUE(unfactored_write_file(dir.file("rest.txt").c_str()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(unfactored_fini(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  term_bitmaps_free();
  output.name = "";
  output.regular = false;
  term_set expected;
  uint64_t outside_left = c.outside;
  for (const term &t : c.listed) {
    if (!c.proved.count(t)) expected.insert(t);
  }
  // The rows prove outside terms only.
  outside_left -= std::min<uint64_t>(outside_left, c.proved.size());
  EXPECT_EQ(terms_of(dir.read("rest.txt"), c.twin), expected) << dir.read("rest.txt");
  const std::string kept_line = std::to_string(outside_left) + " listed term" +
                                (outside_left == 1 ? "" : "s") +
                                " outside the search kept unsearched\n";
  EXPECT_TRUE(err.find(kept_line) != std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnfactoredKeeps,
    testing::Values(
        kept_case{"abcd_k_beyond_kmax", false,
                  "ABCD 1003*2^$a+1 [1200]\n2\nABCD 5005*2^$a+1 [1200]\n", 2000, 0, 2, 1,
                  {{1003, 1200}, {1003, 1202}, {5005, 1200}}, {}, 1},
        kept_case{"abcd_even_k_and_n_beyond_nmax", false,
                  "ABCD 5*2^$a+1 [100]\n2\n10\nABCD 8*2^$a+1 [100]\n1\nABCD 9*2^$a+1 [100]\n", 0,
                  105, 2, 1, {{5, 100}, {5, 102}, {5, 112}, {8, 100}, {8, 101}, {9, 100}},
                  {{8, 101}}, 3},
        kept_case{"abcd_block_split_by_the_range", false,
                  "ABCD 3*2^$a+1 [90]\n5\n10\n10\n10\n", 0, 110, 2, 1,
                  {{3, 90}, {3, 95}, {3, 105}, {3, 115}, {3, 125}}, {{3, 125}}, 2},
        // (6a + 3) with a = 100, 101, 105, 110: k = 603 and 663 are 3 mod 12.
        kept_case{"twin_abcd_modulus_12", true,
                  "ABCD (6*$a+3)*2^1000+1 & (6*$a+3)*2^1000-1 [100]\n1\n4\n5\n", 0, 0, 12, 9,
                  {{603, 1000}, {609, 1000}, {633, 1000}, {663, 1000}}, {{663, 1000}}, 2},
        kept_case{"twin_abcd_beyond_kmax", true,
                  "ABCD (6*$a+3)*2^100+1 & (6*$a+3)*2^100-1 [1]\n1\n10\n", 20, 0, 6, 3,
                  {{9, 100}, {15, 100}, {75, 100}}, {}, 1},
        kept_case{"newpgen_class_range_and_n", false, "1000:P:1:2:1\n5 100\n8 100\n7 200\n9 100\n",
                  7, 150, 2, 1, {{5, 100}, {8, 100}, {7, 200}, {9, 100}}, {{9, 100}, {8, 100}}, 3},
        kept_case{"newpgen_twin_class", true, "1000:T:0:2:3\n9 100\n11 100\n15 100\n", 0, 0, 6, 3,
                  {{9, 100}, {11, 100}, {15, 100}}, {}, 1}),
    [](const testing::TestParamInfo<kept_case> &info) { return std::string(info.param.name); });

struct depth_case {
  const char *name;
  uint64_t pmin, position, pmax;
  const char *header;  // written
};

class NewPgenDepth : public testing::TestWithParam<depth_case> {};

TEST_P(NewPgenDepth, IsWhereTheSieveReachedWithoutAGap) {
  const depth_case &c = GetParam();
  scratch_dir dir;
  dir.write("terms.txt", "10000000000000:P:1:2:257\r\n5 100\n7 90\n");
  reset_params(false, dir.file("terms.txt"));
  ASSERT_EQ(read_input_passes(false), 0);
  output.name = "";
  const driver_settings before = settings;
  settings.pmin = c.pmin;
  settings.pmax = c.pmax;
  unfactored_init();
  unfactored_note_position(c.position);
  ASSERT_TRUE(unfactored_write_file(dir.file("rest.txt").c_str()));
  EXPECT_EQ(unfactored_fini(), 0);
  term_bitmaps_free();
  settings = before;
  EXPECT_EQ(dir.read("rest.txt"), std::string(c.header) + "\n5 100\n7 90\n");
}

constexpr uint64_t depth = 10000000000000ull, million = 1000000;

INSTANTIATE_TEST_SUITE_P(
    Runs, NewPgenDepth,
    testing::Values(
        depth_case{"from_the_depth_to_the_end", depth, depth + million, depth + million,
                   "10000001000000:P:1:2:257"},
        depth_case{"from_below_to_a_checkpoint", depth - million, depth + 5000, depth + million,
                   "10000000005000:P:1:2:257"},
        depth_case{"checkpoint_past_pmax", depth, depth + 2 * million, depth + million,
                   "10000001000000:P:1:2:257"},
        depth_case{"from_above_leaves_a_gap", depth + 1, depth + million, depth + million,
                   "10000000000000:P:1:2:257"},
        depth_case{"checkpoint_below_the_depth", depth - million, depth - 5000, depth + million,
                   "10000000000000:P:1:2:257"},
        depth_case{"no_checkpoint_yet", depth, 0, depth + million, "10000000000000:P:1:2:257"}),
    [](const testing::TestParamInfo<depth_case> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- Without an input file: the rectangle's terms free of small factors ----

struct rectangle_terms_case {
  const char *name;
  bool twin;
  int sign;
  uint32_t modulus, modshift;
  uint64_t kmin, kmax;
  uint32_t nmin, nmax;
};

void PrintTo(const rectangle_terms_case &c, std::ostream *os) { *os << c.name; }

// The terms of the case that no odd prime q < 2^15 divides (either form of
// a twin), tried one q after another: 2^n mod q from a table, k mod q per k.
term_set free_of_small_factors(const rectangle_terms_case &c) {
  std::vector<uint32_t> primes;
  for (uint32_t q = 3; q < 32768; q += 2) {
    bool prime = true;
    for (uint32_t d = 3; d * d <= q && prime; d += 2) prime = q % d != 0;
    if (prime) primes.push_back(q);
  }
  std::vector<std::vector<uint32_t>> power(c.nmax - c.nmin);
  for (uint32_t n = c.nmin; n < c.nmax; n++)
    for (uint32_t q : primes) {
      uint64_t x = 1, b = 2;
      for (uint32_t e = n; e != 0; e >>= 1, b = b * b % q)
        if (e & 1) x = x * b % q;
      power[n - c.nmin].push_back((uint32_t)x);
    }
  const bool plus = c.twin || c.sign > 0, minus = c.twin || c.sign < 0;
  term_set free;
  std::vector<uint64_t> residue(primes.size());
  for (uint64_t slot = c.kmin / c.modulus; slot <= c.kmax / c.modulus; slot++) {
    const uint64_t k = slot * c.modulus + c.modshift;
    for (size_t i = 0; i < primes.size(); i++) residue[i] = k % primes[i];
    for (uint32_t n = c.nmin; n < c.nmax; n++) {
      bool divided = false;
      for (size_t i = 0; i < primes.size() && !divided; i++) {
        const uint64_t x = residue[i] * power[n - c.nmin][i], q = primes[i];
        divided = (plus && (x + 1) % q == 0) || (minus && (x + q - 1) % q == 0);
      }
      if (!divided) free.insert({k, n});
    }
  }
  return free;
}

class RectangleTerms : public testing::TestWithParam<rectangle_terms_case> {};

TEST_P(RectangleTerms, AreTheTermsWithoutAPrimeFactorBelow2To15) {
  const rectangle_terms_case &c = GetParam();
  params = search_params{};
  params.twin = c.twin;
  params.search_sign = c.sign;
  params.modulus = c.modulus;
  params.modshift = c.modshift;
  params.nmin = c.nmin;
  params.nmax = c.nmax;
  params.kmin_quot = c.kmin / c.modulus;
  params.kmax_quot = c.kmax / c.modulus;
  terms = term_bitmaps{};
  terms.lines_by_n = c.twin;
  ASSERT_TRUE(term_bitmaps_alloc(0));
  term_bitmaps_mark_rectangle();
  const term_set expected = free_of_small_factors(c);
  const term_set marked = marked_terms();  // n = nmax included: none there
  term_bitmaps_free();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(marked, expected);
}

// Few k over many n (the sieve goes along n for the q below about the n
// range, along k for the others), many k over few n (along k), and moduli
// that 3 or 5 divide; from n = 1.
INSTANTIATE_TEST_SUITE_P(
    Sieve, RectangleTerms,
    testing::Values(
        rectangle_terms_case{"plus_few_k", false, 1, 2, 1, 1, 9, 1, 3000},
        rectangle_terms_case{"minus_few_k_modulus_10", false, -1, 10, 1, 1, 31, 1, 3000},
        rectangle_terms_case{"plus_many_k_modulus_6", false, 1, 6, 5, 1000, 180000, 500, 503},
        rectangle_terms_case{"twin_few_k", true, 1, 6, 3, 3, 27, 1, 3000},
        rectangle_terms_case{"twin_many_k_modulus_30", true, 1, 30, 15, 15, 900015, 2000, 2003}),
    [](const testing::TestParamInfo<rectangle_terms_case> &info) {
      return std::string(info.param.name);
    });

}  // namespace
