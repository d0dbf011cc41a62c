// The file of remaining terms in process, on bitmaps of several of the
// writer's pieces: random terms of both formats and both searches, some of
// them removed, written and read back by the input readers, against the
// set the test listed less the set it removed.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "search/input.h"
#include "search/params.h"
#include "search/terms.h"
#include "search/unfactored.h"
#include "tests/input_passes.h"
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

}  // namespace
