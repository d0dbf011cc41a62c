// Whole runs of kestrel-cl and merlin-cl with an input file: a factor line
// for exactly the listed terms that a prime of the range divides, small
// factors or not, checked against a brute force over the rectangle; the
// ranges the file gives and the options narrow; and the files refused
// before any worker starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/search_runs.h"

namespace {

using term = std::pair<uint64_t, uint32_t>;  // k, n
using term_set = std::set<term>;

// Corners (kmin, nmin) and (kmax, nmax - 1) of a box are always listed.
const char *const input_name = "terms.txt";

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

using u128 = unsigned __int128;

// p | k*2^n+c by a direct power, a second computation for every expected line.
bool divides(const divisor &d) {
  u128 t = 1, b = 2;
  for (uint32_t e = d.n; e; e >>= 1, b = b * b % d.p)
    if (e & 1) t = t * b % d.p;
  return ((u128)d.k % d.p * t + d.p + d.c) % d.p == 0;
}

// The terms a box's files list, and what the rectangle's brute force finds.
struct listing {
  term_set terms;
  std::vector<divisor> hits;         // every divisor in the box
  std::vector<divisor> listed_hits;  // those of listed terms
  std::vector<divisor> unlisted_hits;
};

// 0: k*2^n+c has no odd prime factor below 32768; 1: it has 3, 5 or 7, which
// the search without a file rejects by residues; 2: the least is 11..32749.
int kind_of(const divisor &d) {
  const uint32_t q = least_small_factor(d.k, d.n, d.c);
  return q == 0 ? 0 : q <= 7 ? 1 : 2;
}

// Every other divisor of each kind is listed, so each kind is both listed
// and left out; each listed one brings neighbours (mostly factor-free) that
// make difference lines.
listing choose_listing(const rectangle &box) {
  listing l;
  l.hits = all_divisors(box);
  std::vector<divisor> kinds[3];
  for (const divisor &d : l.hits) kinds[kind_of(d)].push_back(d);
  term_set chosen;
  for (const auto &kind : kinds)
    for (size_t i = 0; i < kind.size(); i += 2) chosen.insert({kind[i].k, kind[i].n});
  l.terms = chosen;
  for (const auto &[k, n] : chosen) {
    // Neighbours below the term, so that a block can end with a divisor.
    for (uint32_t d : {1u, 3u}) {
      if (box.twin && k >= box.kmin + 6 * d) l.terms.insert({k - 6 * d, n});
      if (!box.twin && n >= box.nmin + d) l.terms.insert({k, n - d});
    }
  }
  l.terms.insert({box.kmin, box.nmin});
  l.terms.insert({box.kmax, box.nmax - 1});
  for (const divisor &d : l.hits)
    (l.terms.count({d.k, d.n}) ? l.listed_hits : l.unlisted_hits).push_back(d);
  return l;
}

std::vector<std::string> lines_of(const std::vector<divisor> &divisors) {
  std::vector<std::string> lines;
  for (const divisor &d : divisors) lines.push_back(factor_line(d));
  std::sort(lines.begin(), lines.end());
  return lines;
}

enum class layout { abcd, newpgen };
enum class line_ends { lf, crlf, lf_unended, crlf_unended };

// The file lists terms; the last term of the file is hit, so that a lost
// last line would show. A block's terms rise, so the block of that term
// goes last. Blank lines after ABCD headers end a block in the scan pass
// only, so they need the ranges given as options.
std::string file_text(const rectangle &box, layout form, int newpgen_mode, const term_set &terms,
                      const term &last, bool blank_lines = false) {
  std::string text;
  char line[160];
  if (form == layout::newpgen) {
    if (box.twin)
      text = "1000000000:T:0:2:3\n";
    else
      text = "1000000000:P:1:2:" + std::to_string(newpgen_mode) + "\n";
    for (const term &t : terms)
      if (t != last) text += std::to_string(t.first) + " " + std::to_string(t.second) + "\n";
    return text + std::to_string(last.first) + " " + std::to_string(last.second) + "\n";
  }
  // Proth: a block per k, n rising; twin: a block per n, a = (k - 3)/6 rising.
  std::map<uint64_t, std::vector<uint64_t>> blocks;
  for (const auto &[k, n] : terms) {
    if (box.twin)
      blocks[n].push_back((k - box.modshift) / box.modulus);
    else
      blocks[k].push_back(n);
  }
  const uint64_t last_block = box.twin ? last.second : last.first;
  auto write_block = [&](uint64_t key, const std::vector<uint64_t> &values) {
    if (box.twin)
      snprintf(line, sizeof line,
               "ABCD (6*$a+3)*2^%" PRIu64 "+1 & (6*$a+3)*2^%" PRIu64 "-1 [%" PRIu64 "]\n", key, key,
               values[0]);
    else
      snprintf(line, sizeof line, "ABCD %" PRIu64 "*2^$a%c1 [%" PRIu64 "]\n", key,
               box.sign > 0 ? '+' : '-', values[0]);
    text += line;
    if (blank_lines) text += "\n";
    for (size_t i = 1; i < values.size(); i++)
      text += std::to_string(values[i] - values[i - 1]) + "\n";
  };
  for (const auto &[key, values] : blocks)
    if (key != last_block) write_block(key, values);
  write_block(last_block, blocks[last_block]);
  return text;
}

std::string with_ends(std::string text, line_ends ends) {
  if (ends == line_ends::crlf || ends == line_ends::crlf_unended) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    text = crlf;
  }
  if (ends == line_ends::lf_unended || ends == line_ends::crlf_unended) {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

// The last term of a block (Proth: highest n of its k; twin: highest k of
// its n) that has a listed divisor.
bool last_of_its_block_with_divisor(const listing &l, bool twin, term *last) {
  for (const divisor &d : l.listed_hits) {
    const term t = {d.k, d.n};
    bool last_in_block = true;
    for (const term &u : l.terms)
      if (twin ? (u.second == t.second && u.first > t.first)
               : (u.first == t.first && u.second > t.second))
        last_in_block = false;
    if (last_in_block) {
      *last = t;
      return true;
    }
  }
  return false;
}

process_result run_with_file(const rectangle &box, const scratch_dir &dir, const strings &more) {
  strings args = {box.twin ? "merlin-cl" : "kestrel-cl", "-i", input_name};
  args.insert(args.end(), {"-p", std::to_string(box.pmin), "-P", std::to_string(box.pmax)});
  args.insert(args.end(), more.begin(), more.end());
  return run_process(box.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, device_env);
}

std::string initialized_line(const rectangle &box, uint64_t kmin, uint64_t kmax, uint32_t nmin,
                             uint32_t nmax) {
  char line[160];
  snprintf(line, sizeof line, "%s initialized: %" PRIu64 " <= k <= %" PRIu64 ", %u <= n < %u\n",
           box.twin ? "merlin" : "kestrel", kmin, kmax, nmin, nmax);
  return line;
}

std::string found_ranges_lines(const rectangle &box) {
  return "Found K's from " + std::to_string(box.kmin) + " to " + std::to_string(box.kmax) +
         ".\nFound N's from " + std::to_string(box.nmin) + " to " + std::to_string(box.nmax) +
         ".\n";
}

std::string read_line(layout form, size_t terms) {
  return "Read " + std::to_string(terms) + " terms from " +
         (form == layout::abcd ? "ABCD" : "NewPGen") + " format input file `" + input_name + "'\n";
}

// The mix of terms a box's listing must have to prove anything.
void expect_a_telling_listing(const listing &l, const rectangle &box) {
  size_t kinds[3] = {0, 0, 0};
  for (const divisor &d : l.listed_hits) {
    ASSERT_TRUE(divides(d)) << factor_line(d);
    kinds[kind_of(d)]++;
  }
  EXPECT_GE(kinds[0], 1u) << box.name << ": no listed divisor without a small factor";
  EXPECT_GE(kinds[1], 1u) << box.name << ": no listed divisor of a term with 3, 5 or 7";
  EXPECT_GE(kinds[2], 1u) << box.name << ": no listed divisor of a term with a prime 11..32749";
  EXPECT_GE(l.unlisted_hits.size(), 3u) << box.name << ": too few divisors left out";
  for (int c : {1, -1}) {
    if (!box.twin && c != box.sign) continue;
    EXPECT_TRUE(std::any_of(l.listed_hits.begin(), l.listed_hits.end(),
                            [&](const divisor &d) { return d.c == c; }))
        << box.name << ": no listed divisor of the form " << c;
  }
  term_set with_divisor;
  for (const divisor &d : l.listed_hits) with_divisor.insert({d.k, d.n});
  EXPECT_GE(l.terms.size() - with_divisor.size(), 5u) << box.name << ": too few factor-free terms";
  std::cout << box.name << ": " << l.terms.size() << " terms listed, " << with_divisor.size()
            << " of them with " << l.listed_hits.size() << " divisors (" << kinds[0]
            << " of numbers without a factor below 32768, " << kinds[1] << " with 3, 5 or 7, "
            << kinds[2] << " with a larger one); " << l.unlisted_hits.size()
            << " divisors of terms not listed\n";
}

// ---- Every listed term's factors, and only theirs ----

struct listed_case {
  const char *name;
  const rectangle *box;
  layout form;
  line_ends ends;
  int newpgen_mode;  // Proth NewPGen header: 1 or 257 for +1, -1 or 255 for -1
  strings extra;
  bool ranges_given = false;  // the box as options (no scan for ranges), blank lines in the file
};

void PrintTo(const listed_case &c, std::ostream *os) { *os << c.name; }

class ListedTerms : public testing::TestWithParam<listed_case> {};

TEST_P(ListedTerms, FactorsFileHasExactlyTheListedTermsDivisors) {
  const listed_case &c = GetParam();
  const rectangle &box = *c.box;
  const listing l = choose_listing(box);
  expect_a_telling_listing(l, box);
  term last;
  ASSERT_TRUE(last_of_its_block_with_divisor(l, box.twin, &last));
  scratch_dir dir;
  dir.write(input_name, with_ends(file_text(box, c.form, c.newpgen_mode, l.terms, last,
                                            c.ranges_given),
                                  c.ends));
  strings options = c.extra;
  if (c.ranges_given)
    options.insert(options.end(), {"-k", std::to_string(box.kmin), "-K", std::to_string(box.kmax),
                                   "-n", std::to_string(box.nmin), "-N", std::to_string(box.nmax)});
  process_result r = run_with_file(box, dir, options);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> expected = lines_of(l.listed_hits);
  EXPECT_EQ(sorted_lines(dir.read(factors_file(box))), expected);
  EXPECT_EQ(factor_lines_of_stdout(r.out), expected);
  EXPECT_TRUE(contains(r.out, "Found " + std::to_string(expected.size()) + " factors\n")) << r.out;
  if (c.ranges_given) {
    EXPECT_TRUE(contains(r.out, std::string("Opening file ") + input_name + "\n")) << r.out;
  } else {
    EXPECT_TRUE(contains(r.out, found_ranges_lines(box))) << r.out;
  }
  EXPECT_TRUE(contains(r.out, initialized_line(box, box.kmin, box.kmax, box.nmin, box.nmax)))
      << r.out;
  EXPECT_TRUE(contains(r.out, read_line(c.form, l.terms.size()))) << r.out;
  EXPECT_TRUE(contains(r.err, "\nSieve complete: ")) << r.err;
  EXPECT_FALSE(contains(r.err, "Computation Error")) << r.err;
  EXPECT_EQ(dir.list().size(), 2u) << "a checkpoint or another file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ListedTerms,
    testing::Values(
        listed_case{"plus_abcd", &plus_box, layout::abcd, line_ends::lf, 0, {}},
        listed_case{"plus_newpgen", &plus_box, layout::newpgen, line_ends::lf, 1, {}},
        listed_case{"minus_abcd", &minus_box, layout::abcd, line_ends::lf, 0, {}},
        listed_case{"minus_newpgen", &minus_box, layout::newpgen, line_ends::lf, 255, {}},
        listed_case{"twin_abcd", &twin_box, layout::abcd, line_ends::lf, 0, {}},
        listed_case{"twin_newpgen", &twin_box, layout::newpgen, line_ends::lf, 0, {}},
        // Carriage returns and a missing last line feed change nothing.
        listed_case{"plus_newpgen_crlf_unended", &plus_box, layout::newpgen,
                    line_ends::crlf_unended, 257, {}},
        listed_case{"minus_abcd_unended", &minus_box, layout::abcd, line_ends::lf_unended, 0, {}},
        listed_case{"minus_newpgen_crlf", &minus_box, layout::newpgen, line_ends::crlf, -1, {}},
        listed_case{"twin_abcd_crlf_unended", &twin_box, layout::abcd, line_ends::crlf_unended,
                    0, {}},
        listed_case{"twin_newpgen_unended", &twin_box, layout::newpgen, line_ends::lf_unended, 0,
                    {}},
        // The file's sign decides, whatever the option says.
        listed_case{"plus_abcd_despite_riesel", &plus_box, layout::abcd, line_ends::lf, 0, {"-R"}},
        listed_case{"plus_newpgen_despite_riesel", &plus_box, layout::newpgen, line_ends::lf, 1,
                    {"--riesel"}},
        // Without a scan for the ranges the read pass passes over blank
        // lines, also blank lines of a carriage return, and the first
        // header still gives the sign, whatever the option says.
        listed_case{"plus_abcd_blank_lines_despite_riesel", &plus_box, layout::abcd,
                    line_ends::lf, 0, {"-R"}, true},
        listed_case{"minus_abcd_crlf_blank_lines", &minus_box, layout::abcd, line_ends::crlf, 0, {},
                    true},
        listed_case{"minus_newpgen_all_four_ranges", &minus_box, layout::newpgen, line_ends::lf,
                    255, {}, true},
        listed_case{"twin_abcd_crlf_unended_blank_lines", &twin_box, layout::abcd,
                    line_ends::crlf_unended, 0, {}, true}),
    [](const testing::TestParamInfo<listed_case> &info) { return std::string(info.param.name); });

// ---- The ranges of the file, narrowed by options ----

// Where an option puts its bound: not given; at the file's own bound; at a
// listed divisor inside (kmin and nmin keep it; kmax one below a k of the
// class keeps it too, as the class moves kmax up; nmax leaves it out); or
// beyond the file, where the file's bound stays.
enum class bound { none, file, at_divisor, beyond };

struct narrowing_case {
  const char *name;
  const rectangle *box;
  layout form;
  bound kmin, kmax, nmin, nmax;
};

void PrintTo(const narrowing_case &c, std::ostream *os) { *os << c.name; }

class NarrowedRanges : public testing::TestWithParam<narrowing_case> {};

uint64_t into_class(const rectangle &box, uint64_t k) {
  return k / box.modulus * box.modulus + box.modshift;
}

TEST_P(NarrowedRanges, OnlyTermsInsideAreReported) {
  const narrowing_case &c = GetParam();
  const rectangle &box = *c.box;
  const listing l = choose_listing(box);
  ASSERT_GE(l.listed_hits.size(), 6u);
  term last;
  ASSERT_TRUE(last_of_its_block_with_divisor(l, box.twin, &last));
  std::vector<divisor> by_k = l.listed_hits, by_n = l.listed_hits;
  std::sort(by_k.begin(), by_k.end(), [](auto &a, auto &b) { return a.k < b.k; });
  std::sort(by_n.begin(), by_n.end(), [](auto &a, auto &b) { return a.n < b.n; });
  const size_t low = by_k.size() / 4, high = by_k.size() * 3 / 4;
  strings options;
  // The option's value, and the bound the run must use.
  auto option = [&](const char *name, bound b, uint64_t inside_value, uint64_t file_value,
                    uint64_t beyond_value) {
    const uint64_t value = b == bound::at_divisor ? inside_value
                           : b == bound::beyond   ? beyond_value
                                                  : file_value;
    if (b != bound::none) options.insert(options.end(), {name, std::to_string(value)});
    return b == bound::at_divisor ? value : file_value;
  };
  const uint64_t kmin = into_class(box, option("-k", c.kmin, by_k[low].k, box.kmin, 1));
  const uint64_t kmax =
      into_class(box, option("-K", c.kmax, by_k[high].k - 1, box.kmax, box.pmin - 1));
  const uint32_t nmin = (uint32_t)option("-n", c.nmin, by_n[low].n, box.nmin, 1);
  const uint32_t nmax = (uint32_t)option("-N", c.nmax, by_n[high].n, box.nmax, 2147483647);
  const bool narrowed = c.kmin == bound::at_divisor || c.kmax == bound::at_divisor ||
                        c.nmin == bound::at_divisor || c.nmax == bound::at_divisor;
  std::vector<divisor> inside;
  for (const divisor &d : l.listed_hits)
    if (d.k >= kmin && d.k <= kmax && d.n >= nmin && d.n < nmax) inside.push_back(d);
  if (narrowed) {
    ASSERT_LT(inside.size(), l.listed_hits.size());
    ASSERT_GE(inside.size(), 1u);
  }
  // ABCD counts every term it reads; NewPGen those in the ranges (n <= nmax).
  size_t counted = 0;
  for (const auto &[k, n] : l.terms)
    counted += c.form == layout::abcd || (k >= kmin && k <= kmax && n >= nmin && n <= nmax);

  scratch_dir dir;
  dir.write(input_name, file_text(box, c.form, box.sign, l.terms, last));
  process_result r = run_with_file(box, dir, options);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> expected = lines_of(inside);
  EXPECT_EQ(sorted_lines(dir.read(factors_file(box))), expected);
  EXPECT_TRUE(contains(r.out, initialized_line(box, kmin, kmax, nmin, nmax))) << r.out;
  EXPECT_TRUE(contains(r.out, read_line(c.form, counted))) << r.out;
  if (options.size() == 8) {  // all four: no scan pass
    EXPECT_TRUE(contains(r.out, std::string("Opening file ") + input_name + "\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Found K's")) << r.out;
  } else {
    EXPECT_TRUE(contains(r.out, found_ranges_lines(box))) << r.out;
  }
  EXPECT_TRUE(contains(r.err, "\nSieve complete: ")) << r.err;
}

constexpr bound none = bound::none, file = bound::file, at_divisor = bound::at_divisor,
                beyond = bound::beyond;

INSTANTIATE_TEST_SUITE_P(
    Runs, NarrowedRanges,
    testing::Values(
        narrowing_case{"plus_newpgen_kmin_kmax_nmin", &plus_box, layout::newpgen, at_divisor,
                       at_divisor, at_divisor, none},
        // The same ranges (and device program) with all four given: no scan
        // pass, the file is read as ABCD.
        narrowing_case{"plus_abcd_all_four", &plus_box, layout::abcd, at_divisor, at_divisor,
                       at_divisor, file},
        narrowing_case{"twin_abcd_all_four", &twin_box, layout::abcd, at_divisor, at_divisor,
                       at_divisor, at_divisor},
        narrowing_case{"minus_abcd_beyond_the_file", &minus_box, layout::abcd, none, beyond,
                       beyond, beyond},
        narrowing_case{"twin_newpgen_beyond_the_file", &twin_box, layout::newpgen, beyond, beyond,
                       none, beyond}),
    [](const testing::TestParamInfo<narrowing_case> &info) { return std::string(info.param.name); });

// ---- Files refused before any worker starts ----

struct refused_case {
  const char *name;
  bool twin;
  std::string text;     // the input file's text
  strings options;      // besides -p, -P and -i
  std::string factors;  // a factors file from before, "" for none
  int status;
  std::string message;  // on standard error
};

void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

class RefusedFiles : public testing::TestWithParam<refused_case> {};

TEST_P(RefusedFiles, EndTheRunBeforeTheSieveLeavingNoFiles) {
  const refused_case &c = GetParam();
  scratch_dir dir;
  strings names;
  if (!c.text.empty()) {
    dir.write(input_name, c.text);
    names.push_back(input_name);
  }
  const char *factors = c.twin ? "mefactors.txt" : "kefactors.txt";
  if (!c.factors.empty()) {
    dir.write(factors, c.factors);
    names.push_back(factors);
  }
  strings args = {c.twin ? "merlin-cl" : "kestrel-cl", "-p", "1e15", "-P", "1000000001000000"};
  if (std::find(c.options.begin(), c.options.end(), "-i") == c.options.end())
    args.insert(args.end(), {"-i", input_name});
  args.insert(args.end(), c.options.begin(), c.options.end());
  process_result r = run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, device_env);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, c.status & 0xff) << r.err;
  EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  EXPECT_FALSE(contains(r.err, "Sieve started")) << r.err;
  EXPECT_FALSE(contains(r.err, "Thread 0 starting")) << r.err;
  std::vector<std::string> left = dir.list();
  std::sort(left.begin(), left.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(left, names) << "a factors or checkpoint file was made";
  if (!c.factors.empty()) {
    EXPECT_EQ(dir.read(factors), c.factors);
  }
}

const std::string old_factors = "1000000000000037 | 5*2^100+1\n";
const std::string old_twin_factors = "1000000000000037 | 9*2^100-1\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, RefusedFiles,
    testing::Values(
        refused_case{"missing", false, "", {"-i", "absent.txt"}, "", -108,
                     "absent.txt: No such file or directory\n"},
        refused_case{"missing_twin", true, "", {"-i", "absent.txt"}, old_twin_factors, -108,
                     "absent.txt: No such file or directory\n"},
        refused_case{"directory", false, "", {"-i", "."}, old_factors, -140,
                     "Error reading input file `.'\n"},
        refused_case{"header_without_n", false, "ABCD 5*2^$a+1\n3\n", {}, "", -140,
                     "Invalid header in input file `terms.txt'\n"},
        refused_case{"proth_header_in_twin_search", true, "ABCD 5*2^$a+1 [100]\n2\n", {},
                     old_twin_factors, -140, "Invalid header in input file `terms.txt'\n"},
        refused_case{"twin_header_with_two_n", true,
                     "ABCD (6*$a+3)*2^100+1 & (6*$a+3)*2^101-1 [4]\n1\n", {}, "", -140,
                     "Invalid header in input file `terms.txt'\n"},
        refused_case{"newpgen_mode_2", false, "1000:P:1:2:2\n5 100\n", {}, old_factors, -140,
                     "Invalid header in input file `terms.txt'\n"},
        refused_case{"newpgen_proth_header_in_twin_search", true, "1000:P:1:2:1\n9 100\n", {}, "",
                     -140, "Invalid header in input file `terms.txt'\n"},
        refused_case{"newpgen_without_data", false, "1000:P:1:2:1\n", {}, "", -140,
                     "Invalid line 2 in input file `terms.txt'\n"},
        // The header is the whole first line.
        refused_case{"newpgen_blank_line_first", false, "\n1000:P:1:2:1\n5 100\n", {}, old_factors,
                     -140, "Invalid header in input file `terms.txt'\n"},
        refused_case{"newpgen_twin_blank_line_first", true, "\n1000:T:0:2:3\n9 100\n", {}, "",
                     -140, "Invalid header in input file `terms.txt'\n"},
        // One sign for the run: the device searches one form.
        refused_case{"abcd_minus_then_plus", false,
                     "ABCD 5*2^$a-1 [100]\n2\nABCD 7*2^$a+1 [90]\n1\n", {}, old_factors, -140,
                     "Sign differs from the first header's on line 3 of input file `terms.txt'\n"},
        refused_case{"abcd_plus_then_minus_all_ranges_given", false,
                     "ABCD 5*2^$a+1 [100]\n2\nABCD 7*2^$a-1 [90]\n1\n",
                     {"-k", "5", "-K", "7", "-n", "90", "-N", "103"}, "", -140,
                     "Sign differs from the first header's on line 3 of input file `terms.txt'\n"},
        refused_case{"newpgen_k_of_21_digits", false,
                     "1000:P:1:2:1\n5 100\n123456789012345678901 100\n", {}, old_factors, -140,
                     "Number too large on line 3 of input file `terms.txt'\n"},
        refused_case{"abcd_k_of_21_digits", false, "ABCD 123456789012345678901*2^$a+1 [100]\n", {},
                     "", -140, "Number too large on line 1 of input file `terms.txt'\n"},
        refused_case{"abcd_n_carried_past_32_bits", false,
                     "ABCD 5*2^$a+1 [4294967000]\n200\n100\n", {}, old_factors, -140,
                     "Number too large on line 3 of input file `terms.txt'\n"},
        refused_case{"newpgen_n_of_32_bits", false, "1000:P:1:2:1\n5 100\n7 4294967295\n", {}, "",
                     -140, "Number too large on line 3 of input file `terms.txt'\n"},
        refused_case{"twin_a_carried_past_64_bits", true,
                     "ABCD (6*$a+3)*2^100+1 & (6*$a+3)*2^100-1 [9223372036854775808]\n"
                     "9223372036854775808\n",
                     {}, old_twin_factors, -140,
                     "Number too large on line 2 of input file `terms.txt'\n"},
        // n from 1 to 2^32 - 2 by k over 3*2^36 - 2: bitmaps of more than 2^64 bytes.
        refused_case{"bitmaps_beyond_64_bits_newpgen", false,
                     "1:P:1:2:1\n1 1\n206158430207 4294967294\n", {}, old_factors, 1, "malloc: "},
        refused_case{"bitmaps_beyond_64_bits_abcd", false,
                     "ABCD 1*2^$a-1 [1]\n4294967293\nABCD 206158430207*2^$a-1 [1]\n", {}, "", 1,
                     "malloc: "}),
    [](const testing::TestParamInfo<refused_case> &info) { return std::string(info.param.name); });

// -q keeps the readers' scan lines (each 16th k, between carriage returns)
// off both streams, and their other lines off standard output, which
// -f /dev/stdout then shares with nothing else of theirs.
TEST(InputRuns, QuietKeepsTheScanLinesOffStandardOutput) {
  scratch_dir dir;
  std::string file;
  for (int k = 1; k <= 41; k += 2) file += "ABCD " + std::to_string(k) + "*2^$a+1 [64]\n2\n";
  dir.write(input_name, file);
  const strings args = {"kestrel-cl", "-i", input_name, "-p", "4398067511104", "-P",
                        "4398067611104", "-r", "0"};
  process_result plain = run_process(KESTREL_CL_PATH, args, dir, device_env);
  EXPECT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_TRUE(contains(plain.out, "\rFound K=17\r\rFound K=33\rFound K's from 1 to 41.\n"))
      << plain.out;
  EXPECT_TRUE(contains(plain.out, "\rRead K=33\rRead 42 terms")) << plain.out;
  strings quiet = args;
  quiet.push_back("-q");
  process_result q = run_process(KESTREL_CL_PATH, quiet, dir, device_env);
  EXPECT_EQ(q.exit_status, 0) << q.err;
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(q.err.find('\r'), std::string::npos) << q.err;
  EXPECT_TRUE(contains(q.err, "Scanning ABCD file...\nFound K's from 1 to 41.\n")) << q.err;
  EXPECT_TRUE(contains(q.err, "Reading ABCD file.\nRead 42 terms")) << q.err;
}

}  // namespace
