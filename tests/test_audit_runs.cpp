// The factor checker on the programs' own files: a search whose k bounds
// the class moves (-k 1 -K 10 searches up to 11) writes lines beyond the
// bounds as given, and the checker with the same options must call every
// one of them valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/search_runs.h"

namespace {

constexpr uint64_t p16 = 20000000000000000ull;

struct bounds_case {
  const char *name;
  rectangle r;
  bool move_kmin;  // the class lets kmin move down (not with 1 mod 2)
};

void PrintTo(const bounds_case &c, std::ostream *os) { *os << c.name; }

class AuditOwnLines : public testing::TestWithParam<bounds_case> {};

TEST_P(AuditOwnLines, BoundsMovedIntoTheClassPass) {
  const bounds_case &c = GetParam();
  const std::vector<divisor> all = all_divisors(c.r);
  std::vector<uint64_t> ks;
  for (const divisor &d : all)
    if (least_small_factor(d.k, d.n, d.c) == 0) ks.push_back(d.k);
  ASSERT_GE(ks.size(), 2u);
  const uint64_t least = *std::min_element(ks.begin(), ks.end());
  const uint64_t most = *std::max_element(ks.begin(), ks.end());
  // Bounds given just inside the lines at the edges, which the class
  // moves back out to them.
  rectangle r = c.r;
  r.kmax = most - 1;
  while (r.kmax / r.modulus * r.modulus + r.modshift != most) r.kmax--;
  if (c.move_kmin) {
    r.kmin = least + r.modulus - 1;
    while (r.kmin / r.modulus * r.modulus + r.modshift != least) r.kmin--;
    ASSERT_GT(r.kmin, least);
  }
  ASSERT_LT(r.kmax, most);
  const std::vector<std::string> expected = reference(r);
  ASSERT_EQ(expected, reference(c.r));

  scratch_dir dir;
  const process_result searched = run(r, dir, {"-q"});
  ASSERT_EQ(searched.exit_status, 0) << searched.err;
  ASSERT_EQ(sorted_lines(dir.read(factors_file(r))), expected);

  strings audit = options_of(r);
  audit.insert(audit.begin() + 1, std::string("--audit=") + factors_file(r));
  const process_result checked = run_process(r.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, audit, dir);
  EXPECT_EQ(checked.exit_status, 0) << checked.err;
  EXPECT_NE(checked.out.find(std::string(factors_file(r)) + ": " + std::to_string(expected.size()) +
                             " valid, 0 invalid, 0 duplicates, 0 out of range\n"),
            std::string::npos)
      << checked.out << checked.err;
}

INSTANTIATE_TEST_SUITE_P(
    Searches, AuditOwnLines,
    testing::Values(
        bounds_case{"plus_odd_k",
                    {"plus", false, 1, p16, p16 + 400000, 1, 200000000000ull, 64, 3000, 2, 1, {}, {}, 0},
                    false},
        bounds_case{"riesel_class_1_mod_6",
                    {"riesel", false, -1, p16, p16 + 400000, 1, 200000000000ull, 64, 3000, 6, 1, {}, {}, 0},
                    true},
        bounds_case{"twin_class_3_mod_6",
                    {"twin", true, 1, p16, p16 + 1000000, 1, 200000000000ull, 65, 3000, 6, 3, {}, {}, 0},
                    true}),
    [](const testing::TestParamInfo<bounds_case> &info) { return std::string(info.param.name); });

}  // namespace
