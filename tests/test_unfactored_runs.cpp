// The file of the terms left without a factor (--unfactored), from whole
// runs on the device: the listed terms minus every term the brute force of
// the rectangle finds a divisor for, in both formats and all three forms;
// read back by -i; after a kill -9 and a resume; and with a factors file
// from an earlier run of the same terms. The factors files of these runs
// pass the checker. Without an input file, the terms of the rectangle free
// of small factors, tried by division, less those with a divisor.
#include <gtest/gtest.h>
#include <primesieve.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/oracle.h"
#include "tests/search_runs.h"

namespace {

using term = std::pair<uint64_t, uint64_t>;  // k, n
using term_set = std::set<term>;

enum class layout { abcd, newpgen };

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Every other term with a divisor, neighbours without one mostly, and the
// corners of the box (so that the scan finds the box).
struct listing {
  term_set listed, with_divisor, expected;
};

listing choose(const rectangle &box) {
  listing l;
  const std::vector<divisor> all = all_divisors(box);
  for (const divisor &d : all) l.with_divisor.insert({d.k, d.n});
  size_t i = 0;
  for (const term &t : l.with_divisor) {
    if (i++ % 2 != 0) continue;
    l.listed.insert(t);
    for (uint64_t step : {1, 2}) {
      if (box.twin && t.first >= box.kmin + 6 * step)
        l.listed.insert({t.first - 6 * step, t.second});
      if (!box.twin && t.second >= box.nmin + step) l.listed.insert({t.first, t.second - step});
    }
  }
  l.listed.insert({box.kmin, box.nmin});
  l.listed.insert({box.kmax, box.nmax - 1});
  for (const term &t : l.listed)
    if (!l.with_divisor.count(t)) l.expected.insert(t);
  return l;
}

std::string newpgen_header(const rectangle &box) {
  return box.twin       ? "1000000:T:0:2:3\n"
         : box.sign > 0 ? "1000000:P:1:2:1\n"
                        : "1000000:P:1:2:255\n";
}

// Proth ABCD: a block per k, n rising; twin: a block per n, a = (k - 3)/6 rising.
std::string file_text(const rectangle &box, layout form, const term_set &terms) {
  std::ostringstream text;
  if (form == layout::newpgen) {
    text << newpgen_header(box);
    for (const term &t : terms) text << t.first << " " << t.second << "\n";
    return text.str();
  }
  std::map<uint64_t, std::vector<uint64_t>> blocks;
  for (const term &t : terms) {
    if (box.twin)
      blocks[t.second].push_back((t.first - 3) / 6);
    else
      blocks[t.first].push_back(t.second);
  }
  for (const auto &[key, values] : blocks) {
    if (box.twin)
      text << "ABCD (6*$a+3)*2^" << key << "+1 & (6*$a+3)*2^" << key << "-1 [" << values[0]
           << "]\n";
    else
      text << "ABCD " << key << "*2^$a" << (box.sign > 0 ? '+' : '-') << "1 [" << values[0]
           << "]\n";
    for (size_t i = 1; i < values.size(); i++) text << values[i] - values[i - 1] << "\n";
  }
  return text.str();
}

// The terms of a written file, read here on their own; false when the
// file is not of the form expected.
bool parse_terms(const rectangle &box, layout form, const std::string &text, term_set *out) {
  std::istringstream in(text);
  std::string line;
  if (form == layout::newpgen) {
    if (!std::getline(in, line) || line + "\n" != newpgen_header(box)) return false;
    while (std::getline(in, line)) {
      uint64_t k, n;
      char end;
      if (sscanf(line.c_str(), "%" SCNu64 " %" SCNu64 "%c", &k, &n, &end) != 2) return false;
      out->insert({k, n});
    }
    return true;
  }
  uint64_t key = 0, value = 0;
  bool in_block = false;
  while (std::getline(in, line)) {
    uint64_t a, b, d;
    char sign, end;
    if (box.twin &&
        sscanf(line.c_str(),
               "ABCD (6*$a+3)*2^%" SCNu64 "+1 & (6*$a+3)*2^%" SCNu64 "-1 [%" SCNu64 "]%c", &a, &b,
               &value, &end) == 3 &&
        a == b) {
      key = a;
    } else if (!box.twin &&
               sscanf(line.c_str(), "ABCD %" SCNu64 "*2^$a%c1 [%" SCNu64 "]%c", &key, &sign, &value,
                      &end) == 3 &&
               sign == (box.sign > 0 ? '+' : '-')) {
    } else if (in_block && sscanf(line.c_str(), "%" SCNu64 "%c", &d, &end) == 1 && d > 0) {
      value += d;
    } else {
      return false;
    }
    in_block = true;
    out->insert(box.twin ? term{6 * value + 3, key} : term{key, value});
  }
  return true;
}

strings program(const rectangle &box) { return {box.twin ? "merlin-cl" : "kestrel-cl"}; }
const char *path_of(const rectangle &box) { return box.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH; }

strings run_options(const rectangle &box, uint64_t pmin, uint64_t pmax, const char *input) {
  strings args = program(box);
  args.insert(args.end(), {"-i", input, "-p", std::to_string(pmin), "-P", std::to_string(pmax),
                           "-q", "--unfactored=rest.txt"});
  return args;
}

process_result run_range(const rectangle &box, const scratch_dir &dir, uint64_t pmin, uint64_t pmax,
                         const strings &more = {}) {
  strings args = run_options(box, pmin, pmax, "terms.txt");
  args.insert(args.end(), more.begin(), more.end());
  return run_process(path_of(box), args, dir, device_env);
}

std::string remain_line(const listing &l) {
  return std::to_string(l.expected.size()) + " terms remain of " + std::to_string(l.listed.size()) +
         "\n";
}

void expect_file_of(const rectangle &box, layout form, const scratch_dir &dir, const listing &l) {
  term_set written;
  ASSERT_TRUE(parse_terms(box, form, dir.read("rest.txt"), &written)) << dir.read("rest.txt");
  EXPECT_EQ(written, l.expected);
  EXPECT_FALSE(dir.exists("rest.txt.new"));
}

// The factors file of a real run: every line valid for the run's rectangle.
void expect_audit_passes(const rectangle &box, const scratch_dir &dir, size_t lines) {
  strings args = program(box);
  args.insert(args.end(), {std::string("--audit=") + factors_file(box), "-p",
                           std::to_string(box.pmin), "-P", std::to_string(box.pmax), "-k",
                           std::to_string(box.kmin), "-K", std::to_string(box.kmax), "-n",
                           std::to_string(box.nmin), "-N", std::to_string(box.nmax), "-M",
                           std::to_string(box.modulus), "-s", std::to_string(box.modshift)});
  if (box.sign < 0) args.push_back("-R");
  process_result r = run_process(path_of(box), args, dir);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, std::to_string(lines) + " valid, 0 invalid, ")) << r.out;
}

struct unfactored_case {
  const char *name;
  const rectangle *box;
  layout form;
};

void PrintTo(const unfactored_case &c, std::ostream *os) { *os << c.name; }

class Unfactored : public testing::TestWithParam<unfactored_case> {};

TEST_P(Unfactored, ListsTheTermsWithoutADivisorAndReadsBack) {
  const unfactored_case &c = GetParam();
  const rectangle &box = *c.box;
  const listing l = choose(box);
  ASSERT_LT(l.expected.size(), l.listed.size()) << "no listed term has a divisor";
  ASSERT_GE(l.expected.size(), 5u);
  scratch_dir dir;
  dir.write("terms.txt", file_text(box, c.form, l.listed));
  process_result r = run_range(box, dir, box.pmin, box.pmax);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  expect_file_of(box, c.form, dir, l);
  EXPECT_TRUE(contains(r.err, remain_line(l))) << r.err;
  const size_t factors = sorted_lines(dir.read(factors_file(box))).size();
  const size_t removed = l.listed.size() - l.expected.size();
  EXPECT_TRUE(contains(r.err, "\nRemoval rate: " + std::to_string(factors) + " factors found, "))
      << r.err;
  EXPECT_TRUE(contains(r.err, "; " + std::to_string(removed) + " terms removed, ")) << r.err;
  expect_audit_passes(box, dir, factors);

  // Read back by -i: the same terms, counted by the read pass.
  scratch_dir again;
  again.write("rest.txt", dir.read("rest.txt"));
  strings args = program(box);
  args.insert(args.end(), {"-i", "rest.txt", "-p", std::to_string(box.pmin), "-P",
                           std::to_string(box.pmin + 2000)});
  process_result back = run_process(path_of(box), args, again, device_env);
  ASSERT_EQ(back.exit_status, 0) << back.err;
  EXPECT_TRUE(contains(back.out, "Read " + std::to_string(l.expected.size()) + " terms from " +
                                     (c.form == layout::abcd ? "ABCD" : "NewPGen") +
                                     " format input file `rest.txt'\n"))
      << back.out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Unfactored,
    testing::Values(unfactored_case{"plus_abcd", &plus_box, layout::abcd},
                    unfactored_case{"plus_newpgen", &plus_box, layout::newpgen},
                    unfactored_case{"minus_abcd", &minus_box, layout::abcd},
                    unfactored_case{"minus_newpgen", &minus_box, layout::newpgen},
                    unfactored_case{"twin_abcd", &twin_box, layout::abcd},
                    unfactored_case{"twin_newpgen", &twin_box, layout::newpgen}),
    [](const testing::TestParamInfo<unfactored_case> &info) {
      return std::string(info.param.name);
    });

// The lines of an earlier run in the factors file remove their terms: the
// second half of the range, and that half once more, give the whole file.
TEST(UnfactoredRuns, FactorsFileOfEarlierRunsCounts) {
  const rectangle &box = minus_box;
  const listing l = choose(box);
  scratch_dir dir;
  dir.write("terms.txt", file_text(box, layout::newpgen, l.listed));
  const uint64_t middle = box.pmin + (box.pmax - box.pmin) / 2;
  process_result first = run_range(box, dir, box.pmin, middle);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  process_result second = run_range(box, dir, middle, box.pmax);
  ASSERT_EQ(second.exit_status, 0) << second.err;
  expect_file_of(box, layout::newpgen, dir, l);
  EXPECT_TRUE(contains(second.err, remain_line(l))) << second.err;
  const std::string whole = dir.read("rest.txt");
  process_result repeated = run_range(box, dir, middle, box.pmax);
  ASSERT_EQ(repeated.exit_status, 0) << repeated.err;
  EXPECT_EQ(dir.read("rest.txt"), whole);
  EXPECT_TRUE(contains(repeated.err, "; 0 terms removed\n")) << repeated.err;
}

// Starts a run with a checkpoint a second and kills it once one is
// written; false when the run ended first, or got to its end.
bool killed_after_a_checkpoint(const rectangle &box, const scratch_dir &dir, const strings &args,
                               std::string *err) {
  strings with_checkpoints = args;
  with_checkpoints.insert(with_checkpoints.end(), {"-c", "1"});
  const std::string checkpoint = checkpoint_file(box);
  child_process child = start_process(path_of(box), with_checkpoints, dir, device_env);
  const bool checkpointed = wait_for_event(
      child, [&] { return !dir.read(checkpoint).empty() && dir.exists("rest.txt"); });
  kill(child.pid, SIGKILL);
  process_result killed = wait_process(child);
  *err = killed.err;
  // A run killed at its very end may have removed its checkpoint already.
  return checkpointed && killed.signal == SIGKILL && !dir.read(checkpoint).empty() &&
         !contains(killed.err, "Sieve complete");
}

// Killed after a checkpoint: the file then is a whole one, of listed terms
// only; the resumed run ends with the same file as a run without a stop
// (a second process), which lacks every term the brute force finds a
// divisor for on the start of the range. A range that a machine sieves
// before its first checkpoint is doubled until one is written.
TEST(UnfactoredRuns, KilledAndResumedGivesTheSameFile) {
  rectangle box = twin_box;
  box.nmax = 6600;
  rectangle start = box;
  start.pmax = box.pmin + 200000;
  listing l = choose(start);
  ASSERT_LT(l.expected.size(), l.listed.size());
  const std::string text = file_text(box, layout::abcd, l.listed);
  std::unique_ptr<scratch_dir> dir;
  strings args;
  bool killed = false;
  std::string err;
  for (uint64_t width = 30000000; !killed && width < (1ull << 36); width *= 2) {
    box.pmax = box.pmin + width;
    dir = std::make_unique<scratch_dir>();
    dir->write("terms.txt", text);
    args = run_options(box, box.pmin, box.pmax, "terms.txt");
    killed = killed_after_a_checkpoint(box, *dir, args, &err);
  }
  ASSERT_TRUE(killed) << "no run lasted until its first checkpoint\n" << err;
  term_set written;
  ASSERT_TRUE(parse_terms(box, layout::abcd, dir->read("rest.txt"), &written));
  for (const term &t : written) EXPECT_TRUE(l.listed.count(t)) << t.first << " " << t.second;

  scratch_dir alone;
  alone.write("terms.txt", text);
  child_process reference_run = start_process(path_of(box), args, alone, device_env);
  process_result resumed = run_process(path_of(box), args, *dir, device_env);
  ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_TRUE(contains(resumed.err, "Resuming from checkpoint p=")) << resumed.err;
  process_result uninterrupted = wait_process(reference_run);
  ASSERT_EQ(uninterrupted.exit_status, 0) << uninterrupted.err;
  EXPECT_EQ(dir->read("rest.txt"), alone.read("rest.txt"));
  term_set left;
  ASSERT_TRUE(parse_terms(box, layout::abcd, dir->read("rest.txt"), &left));
  for (const term &t : left) {
    EXPECT_TRUE(l.listed.count(t)) << t.first << " " << t.second;
    EXPECT_FALSE(l.with_divisor.count(t)) << t.first << " " << t.second;
  }
  EXPECT_TRUE(contains(resumed.err, std::to_string(left.size()) + " terms remain of " +
                                        std::to_string(l.listed.size()) + "\n"))
      << resumed.err;
}

}  // namespace

namespace {

// ---- Terms the run does not search stay in the file ----


// 10^13 and the three million after it.
constexpr uint64_t small_pmin = 10000000000000ull, small_pmax = 10000003000000ull;

// The terms of the set that a prime of the range divides (either form
// of a twin).
term_set with_a_divisor(const term_set &terms, bool twin, int c) {
  term_set hit;
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, small_pmin, small_pmax);
  for (uint64_t p = primesieve_next_prime(&it); p < small_pmax; p = primesieve_next_prime(&it))
    for (const term &t : terms)
      if (divides_term(p, t.first, t.second, c) || (twin && divides_term(p, t.first, t.second, -c)))
        hit.insert(t);
  primesieve_free_iterator(&it);
  return hit;
}

struct kept_case {
  const char *name;
  bool twin;
  int c;
  std::string text;
  strings options;
  term_set listed, searched;
  uint64_t outside;        // listed, not searched
  std::string first_line;  // of the file written; "" for no check
};

void PrintTo(const kept_case &c, std::ostream *os) { *os << c.name; }

class UnfactoredKeeps : public testing::TestWithParam<kept_case> {};

TEST_P(UnfactoredKeeps, EveryListedTermWithoutAFactor) {
  const kept_case &c = GetParam();
  const term_set removed = with_a_divisor(c.searched, c.twin, c.c);
  ASSERT_FALSE(removed.empty()) << "the row removes nothing";
  term_set expected;
  for (const term &t : c.listed)
    if (!removed.count(t)) expected.insert(t);
  scratch_dir dir;
  dir.write("terms.txt", c.text);
  strings args = {c.twin ? "merlin-cl" : "kestrel-cl", "-i", "terms.txt", "-p",
                  std::to_string(small_pmin), "-P", std::to_string(small_pmax), "-q",
                  "--unfactored=rest.txt"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  process_result r = run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, device_env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  rectangle box = c.twin ? twin_box : plus_box;
  box.sign = c.c;
  const layout form = c.text.compare(0, 4, "ABCD") == 0 ? layout::abcd : layout::newpgen;
  std::string text = dir.read("rest.txt");
  if (!c.first_line.empty()) {
    ASSERT_EQ(text.substr(0, text.find('\n') + 1), c.first_line);
    text = newpgen_header(box) + text.substr(text.find('\n') + 1);
  }
  term_set written;
  ASSERT_TRUE(parse_terms(box, form, text, &written)) << text;
  EXPECT_EQ(written, expected);
  const std::string searched_count = std::to_string(c.searched.size() - removed.size()) +
                                     " terms remain of " + std::to_string(c.searched.size());
  EXPECT_TRUE(contains(r.err, searched_count)) << r.err;
  EXPECT_TRUE(contains(r.err, std::to_string(c.outside) + " listed term" +
                                  (c.outside == 1 ? "" : "s") +
                                  " outside the search kept unsearched\n"))
      << r.err;
}

// The example terms 496459*2^2095+1, 2621029*2^2553+1, 1066913*2^2529-1
// and 37137*2^2057-1 have a divisor in the range.
INSTANTIATE_TEST_SUITE_P(
    Runs, UnfactoredKeeps,
    testing::Values(
        kept_case{"abcd_k_beyond_kmax", false, 1,
                  "ABCD 496459*2^$a+1 [2093]\n2\nABCD 2621029*2^$a+1 [2553]\n", {"-K", "2000000"},
                  {{496459, 2093}, {496459, 2095}, {2621029, 2553}},
                  {{496459, 2093}, {496459, 2095}}, 1, ""},
        // n < nmax is searched: a term at -N is kept unsearched.
        kept_case{"abcd_n_at_nmax", false, 1, "ABCD 496459*2^$a+1 [2095]\n2\n", {"-N", "2097"},
                  {{496459, 2095}, {496459, 2097}}, {{496459, 2095}}, 1, ""},
        kept_case{"abcd_minus_even_k_and_n_below_nmin", false, -1,
                  "ABCD 1066913*2^$a-1 [2500]\n29\nABCD 1066914*2^$a-1 [2529]\n",
                  {"-n", "2501"}, {{1066913, 2500}, {1066913, 2529}, {1066914, 2529}},
                  {{1066913, 2529}}, 2, ""},
        // a = 6189, 6190, 6191: k = 37137 and 37149 are 9 mod 12, 37143 is 3.
        kept_case{"twin_abcd_modulus_12", true, 1,
                  "ABCD (6*$a+3)*2^2057+1 & (6*$a+3)*2^2057-1 [6189]\n1\n1\n",
                  {"-M", "12", "-s", "9"}, {{37137, 2057}, {37143, 2057}, {37149, 2057}},
                  {{37137, 2057}, {37149, 2057}}, 1, ""},
        // Sieved from below its depth: the depth is now pmax.
        kept_case{"newpgen_even_k", false, 1,
                  "10000000000000:P:1:2:1\n496459 2095\n496460 2095\n2621029 2553\n", {},
                  {{496459, 2095}, {496460, 2095}, {2621029, 2553}},
                  {{496459, 2095}, {2621029, 2553}}, 1, "10000003000000:P:1:2:1\n"},
        // Sieved from above its depth: the gap keeps the old one.
        kept_case{"newpgen_twin_n_beyond_nmax", true, 1,
                  "1000000:T:0:2:3\n37137 2057\n37137 2060\n", {"-N", "2058"},
                  {{37137, 2057}, {37137, 2060}}, {{37137, 2057}}, 1, "1000000:T:0:2:3\n"}),
    [](const testing::TestParamInfo<kept_case> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct refused_case {
  const char *name;
  strings options;
  std::string message;
  bool twin = false;
};

void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

class UnfactoredRefused : public testing::TestWithParam<refused_case> {};

TEST_P(UnfactoredRefused, BeforeTheSieveStarts) {
  const refused_case &c = GetParam();
  scratch_dir dir;
  dir.write("terms.txt", "1000:P:1:2:1\n5 100\n");
  strings args = {c.twin ? "merlin-cl" : "kestrel-cl", "-p", "1e15", "-P", "1000000001000000"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  process_result r = run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, device_env);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  EXPECT_FALSE(contains(r.err, "Sieve started")) << r.err;
  EXPECT_EQ(dir.list(), strings{"terms.txt"}) << "a file was made";
}

INSTANTIATE_TEST_SUITE_P(
    Options, UnfactoredRefused,
    testing::Values(refused_case{"a_rectangle_beyond_the_machines_memory",
                                 {"-k", "1", "-K", "200000000001", "-n", "64", "-N", "100000000",
                                  "--unfactored=rest.txt"},
                                 "malloc: Cannot allocate memory\n"},
                    refused_case{"twin_without_input_and_even_k",
                                 {"-k", "2", "-K", "98", "-N", "200", "-M", "4", "-s", "2",
                                  "--unfactored=rest.txt"},
                                 "--unfactored without an input file needs a class of odd k (-M, -s)\n",
                                 true},
                    refused_case{"the_factors_file",
                                 {"-i", "terms.txt", "--unfactored=kefactors.txt"},
                                 "Unfactored file `kefactors.txt' is the factors file\n"},
                    refused_case{"the_checkpoint_file",
                                 {"-i", "terms.txt", "--unfactored=kecheck1e15.txt"},
                                 "Unfactored file `kecheck1e15.txt' is the checkpoint file\n"}),
    [](const testing::TestParamInfo<refused_case> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- Without an input file: the terms of the rectangle ----

struct rectangle_case {
  rectangle box;
};

void PrintTo(const rectangle_case &c, std::ostream *os) { *os << c.box.name; }

// The terms of the box's class (both forms of a twin) that no odd prime
// below 2^15 divides, each tried by division: q divides x < 2^32 exactly
// when x*ceil(2^64/q) mod 2^64 < ceil(2^64/q). Blocks of k at once.
term_set free_of_small_factors(const rectangle &box) {
  std::vector<uint32_t> primes;
  primesieve_iterator it;
  primesieve_init(&it);
  for (uint64_t q = primesieve_next_prime(&it); q < 32768; q = primesieve_next_prime(&it))
    if (q > 2) primes.push_back((uint32_t)q);
  primesieve_free_iterator(&it);
  std::vector<uint64_t> reciprocal;
  for (uint32_t q : primes) reciprocal.push_back(UINT64_MAX / q + 1);
  // 2^n mod q for each n of the box and each q.
  std::vector<std::vector<uint32_t>> power(box.nmax - box.nmin);
  for (uint32_t n = box.nmin; n < box.nmax; n++)
    for (uint32_t q : primes) {
      uint64_t t = 1, b = 2;
      for (uint32_t e = n; e; e >>= 1, b = b * b % q)
        if (e & 1) t = t * b % q;
      power[n - box.nmin].push_back((uint32_t)t);
    }
  const bool plus = box.twin || box.sign > 0, minus = box.twin || box.sign < 0;
  const uint64_t first = box.kmin / box.modulus * box.modulus + box.modshift;
  const uint64_t last = box.kmax / box.modulus * box.modulus + box.modshift;
  auto block = [&](uint64_t from, uint64_t to) {
    std::vector<term> free;
    std::vector<uint32_t> residue(primes.size());
    for (uint64_t k = from; k <= to; k += box.modulus) {
      for (size_t i = 0; i < primes.size(); i++) residue[i] = (uint32_t)(k % primes[i]);
      for (uint32_t n = box.nmin; n < box.nmax; n++) {
        const std::vector<uint32_t> &t = power[n - box.nmin];
        bool divided = false;
        for (size_t i = 0; i < primes.size() && !divided; i++) {
          const uint64_t x = (uint64_t)residue[i] * t[i], m = reciprocal[i];
          divided = (plus && (x + 1) * m < m) || (minus && (x + primes[i] - 1) * m < m);
        }
        if (!divided) free.push_back({k, n});
      }
    }
    return free;
  };
  const uint64_t blocks = 8, per_block = ((last - first) / box.modulus / blocks + 1) * box.modulus;
  std::vector<std::future<std::vector<term>>> parts;
  for (uint64_t from = first; from <= last; from += per_block)
    parts.push_back(std::async(std::launch::async, block, from,
                               std::min(last, from + per_block - box.modulus)));
  term_set free;
  for (auto &part : parts) {
    const std::vector<term> terms = part.get();
    free.insert(terms.begin(), terms.end());
  }
  return free;
}

class UnfactoredRectangle : public testing::TestWithParam<rectangle_case> {};

// The file lists the terms free of small factors less those a prime of
// the range divides, as an ABCD file that -i reads back; the factors file
// holds what the search gives without the file (a twin's form with a
// factor when the other form has a small one, too).
TEST_P(UnfactoredRectangle, ListsTheTermsFreeOfSmallFactorsWithoutAFactor) {
  const rectangle &box = GetParam().box;
  std::future<term_set> free = std::async(std::launch::async, free_of_small_factors, box);
  std::future<std::vector<divisor>> divisors = std::async(std::launch::async, all_divisors, box);
  scratch_dir dir;
  strings args = options_of(box);
  args.insert(args.end(), {"-q", "--unfactored=rest.txt"});
  process_result r = run_process(path_of(box), args, dir, device_env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const term_set listed = free.get();
  term_set expected = listed;
  for (const divisor &d : divisors.get()) expected.erase({d.k, d.n});
  ASSERT_LT(expected.size(), listed.size()) << "no term free of small factors has a divisor";
  EXPECT_EQ(sorted_lines(dir.read(factors_file(box))), reference(box));
  term_set written;
  ASSERT_TRUE(parse_terms(box, layout::abcd, dir.read("rest.txt"), &written));
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected) << "the file is not the terms expected";
  EXPECT_TRUE(contains(r.err, std::to_string(expected.size()) + " terms remain of " +
                                  std::to_string(listed.size()) + "\n"))
      << r.err;

  // Repeated: the factors file's lines remove the same terms.
  const std::string whole = dir.read("rest.txt");
  process_result repeated = run_process(path_of(box), args, dir, device_env);
  ASSERT_EQ(repeated.exit_status, 0) << repeated.err;
  EXPECT_TRUE(dir.read("rest.txt") == whole) << "the repeated run wrote another file";

  scratch_dir again;
  again.write("rest.txt", dir.read("rest.txt"));
  strings back_args = program(box);
  back_args.insert(back_args.end(), {"-i", "rest.txt", "-p", std::to_string(box.pmin), "-P",
                                     std::to_string(box.pmin + 2000)});
  process_result back = run_process(path_of(box), back_args, again, device_env);
  ASSERT_EQ(back.exit_status, 0) << back.err;
  EXPECT_TRUE(contains(back.out, "Read " + std::to_string(expected.size()) +
                                     " terms from ABCD format input file `rest.txt'\n"))
      << back.out;
}

// Some 10^6 terms at 16 n, and 10^7 primes or so: a few of the terms free
// of small factors have a divisor among them (5, 4 and 1 here).
constexpr uint64_t two_42 = 1ull << 42, two_43 = 1ull << 43, width = 375000000;
INSTANTIATE_TEST_SUITE_P(
    Runs, UnfactoredRectangle,
    testing::Values(rectangle_case{{"plus", false, 1, two_42, two_42 + width, 1, 1048575, 1032,
                                    1048, 2, 1, {}, {}, 0}},
                    rectangle_case{{"minus", false, -1, two_42, two_42 + width, 1, 1048575, 2064,
                                    2080, 2, 1, {}, {}, 0}},
                    rectangle_case{{"twin", true, 1, two_43, two_43 + width, 3, 3145725, 1532, 1548,
                                    6, 3, {}, {}, 0}}),
    [](const testing::TestParamInfo<rectangle_case> &info) {
      return std::string(info.param.box.name);
    });

}  // namespace
