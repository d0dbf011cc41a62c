// What -q leaves on standard output: with -f /dev/stdout exactly the factor
// lines (checked against the brute force, or a known answer, as a set), with
// the factors file elsewhere nothing; the banner, set-up, progress and
// summary lines go to standard error. Without -q they stay on standard
// output, the factor lines echoed among them.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/search_runs.h"

namespace {

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// 2^64+1 = 274177 * 67280421310721, from just below its larger factor on:
// every window costs over a second per factor, so --stop-rate=1 ends the run
// after a few report intervals, each with its progress line.
constexpr uint64_t known_factor = 67280421310721ull;
const rectangle fermat6 = {"fermat6", false, 1, known_factor - 310721, 1000000000000000ull, 1, 1,
                           64, 65, 2, 1, {"-r", "1", "-c", "100000", "--stop-rate=1"}, {}, 0};

const rectangle plus = {"plus", false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                        200000000000ull, 64, 3000, 2, 1, {}, {}, 25};
const rectangle riesel = {"riesel", false, -1, 30000000000000000ull, 30000000001000000ull, 1,
                          200000000000ull, 64, 3000, 2, 1, {}, {}, 25};
const rectangle twin = {"twin", true, 1, 20000000000000000ull, 20000000002000000ull, 1,
                        200000000000ull, 65, 3000, 6, 3, {}, {}, 25};

enum class source { rectangle, listed, stop_rule };

struct quiet_case {
  const char *name;
  rectangle r;
  source from;
  bool quiet;
  bool to_stdout;  // -f /dev/stdout
};

void PrintTo(const quiet_case &c, std::ostream *os) { *os << c.name; }

// Every divisor of the box with a neighbour below it, and the box's
// corners, so that the file gives the box (and its cached device program).
std::vector<listed_term> listed_terms(const rectangle &box) {
  std::set<std::pair<uint64_t, uint32_t>> chosen = {{box.kmin, box.nmin},
                                                    {box.kmax, box.nmax - 1}};
  for (const divisor &d : all_divisors(box)) {
    chosen.insert({d.k, d.n});
    if (d.n > box.nmin) chosen.insert({d.k, d.n - 1});
  }
  std::vector<listed_term> terms;
  for (const auto &[k, n] : chosen) terms.push_back({k, n, box.sign});
  return terms;
}

std::string abcd_file(const std::vector<listed_term> &terms) {
  std::map<uint64_t, std::vector<uint32_t>> by_k;
  for (const listed_term &t : terms) by_k[t.k].push_back(t.n);
  std::string text;
  for (const auto &[k, ns] : by_k) {
    text += "ABCD " + std::to_string(k) + "*2^$a+1 [" + std::to_string(ns[0]) + "]\n";
    for (size_t i = 1; i < ns.size(); i++) text += std::to_string(ns[i] - ns[i - 1]) + "\n";
  }
  return text;
}

// The p the stop rule's line names.
uint64_t p_reached(const std::string &err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"(--stop-rate=1: .*; p reached (\d+)\n)"))) return 0;
  return std::stoull(m[1]);
}

int progress_lines(const std::string &text, char end) {
  const std::regex line(R"(p=\d+, [^\r\n]* p/sec, [^\r\n]* done\. [^\r\n]*/hour  )");
  int lines = 0;
  for (size_t at = 0; (at = text.find("p=", at)) != std::string::npos; at += 2) {
    if (at != 0 && text[at - 1] != '\n' && text[at - 1] != '\r') continue;
    const size_t next = text.find(end, at);
    if (next != std::string::npos && std::regex_match(text.substr(at, next - at), line)) lines++;
  }
  return lines;
}

class QuietRuns : public ::testing::TestWithParam<quiet_case> {};

TEST_P(QuietRuns, StandardOutputCarriesWhatWasAskedFor) {
  const quiet_case &c = GetParam();
  scratch_dir dir;
  strings more;
  std::vector<listed_term> terms;
  if (c.from == source::listed) {
    terms = listed_terms(c.r);
    dir.write("terms.txt", abcd_file(terms));
    more = {"-i", "terms.txt"};
  }
  if (c.quiet) more.push_back("-q");
  if (c.to_stdout) more.insert(more.end(), {"-f", "/dev/stdout"});
  const process_result r = run(c.r, dir, more);
  ASSERT_EQ(r.exit_status, 0) << r.err;

  std::vector<std::string> expected;
  if (c.from == source::rectangle) expected = reference(c.r);
  if (c.from == source::listed) expected = listed_term_factors(terms, c.r.pmin, c.r.pmax);
  if (c.from == source::stop_rule) {
    const uint64_t reached = p_reached(r.err);
    ASSERT_GT(reached, c.r.pmin) << r.err;
    if (reached > known_factor) expected = {std::to_string(known_factor) + " | 1*2^64+1"};
  } else {
    ASSERT_GE(expected.size(), 10u) << "the row proves too little";
  }

  const std::string factors = c.to_stdout ? r.out : dir.read(factors_file(c.r));
  EXPECT_EQ(sorted_lines(factors), expected);
  if (c.quiet) {
    // Nothing but the factor lines, each whole.
    EXPECT_TRUE(c.to_stdout || r.out.empty()) << r.out;
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
  } else {
    EXPECT_EQ(factor_lines_of_stdout(r.out), expected) << r.out;
  }

  // The status lines, on the one stream and not the other.
  const std::string &status = c.quiet ? r.err : r.out;
  const std::string &other = c.quiet ? r.out : r.err;
  const std::string name = c.r.twin ? "merlin" : "kestrel";
  strings lines = {name + " version ", name + " initialized: ", "CL setup complete.\n",
                   "Found " + std::to_string(expected.size()) + " factor"};
  if (c.from == source::listed)
    lines.push_back("Read " + std::to_string(terms.size()) +
                    " terms from ABCD format input file `terms.txt'\n");
  for (const std::string &line : lines) {
    EXPECT_TRUE(contains(status, line)) << line << "\n" << status;
    EXPECT_FALSE(contains(other, line)) << line << "\n" << other;
  }
  EXPECT_EQ(status.rfind(name + " version ", 0), 0u) << "the banner comes first\n" << status;
  if (c.from == source::stop_rule) {
    // Under -q the line overwrites itself on a terminal.
    EXPECT_GT(progress_lines(status, c.quiet ? '\r' : '\n'), 0) << status;
    EXPECT_FALSE(contains(other, " p/sec, ")) << other;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Quiet, QuietRuns,
    ::testing::Values(quiet_case{"plus", plus, source::rectangle, true, true},
                      quiet_case{"riesel", riesel, source::rectangle, true, true},
                      quiet_case{"twin", twin, source::rectangle, true, true},
                      quiet_case{"abcd_input", plus_box, source::listed, true, true},
                      quiet_case{"factors_file_elsewhere", plus, source::rectangle, true, false},
                      quiet_case{"progress", fermat6, source::stop_rule, true, true},
                      quiet_case{"not_quiet", plus, source::rectangle, false, false},
                      quiet_case{"not_quiet_progress", fermat6, source::stop_rule, false, false}),
    [](const testing::TestParamInfo<quiet_case> &info) { return std::string(info.param.name); });

}  // namespace
