// --stop-rate in whole runs of kestrel-cl. The rectangle is the one term
// 2^64+1 = 274177 * 67280421310721 from just below its larger factor on:
// as p^2 exceeds the term, the whole range holds that one factor, so every
// window of four seconds or more costs over one second per factor and the
// rule surely ends the run, on any machine, long before pmax.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/search_runs.h"

namespace {

constexpr uint64_t known_factor = 67280421310721ull;
const rectangle fermat6 = {"fermat6", false, 1, known_factor - 310721, 1000000000000000ull, 1, 1,
                           64, 65, 2, 1, {"-r", "1", "-c", "100000", "--stop-rate=1"}, {}, 0};
const std::string factor_line_of_term = std::to_string(known_factor) + " | 1*2^64+1";
const std::string checkpoint_name = "kecheck" + std::to_string(fermat6.pmin) + ".txt";

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A run the rule ended: its status, its one line, the final checkpoint at the
// p it names, and the factor exactly when that p is past it. Returns the p.
uint64_t expect_stopped_by_rule(const scratch_dir &dir, const process_result &r,
                                const char *counted) {
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::regex stop_line(std::string("Stopped by --stop-rate=1: (no ") + counted +
                             R"( in the last \d+ sec\.|\d+\.\d sec\. per )" + counted +
                             R"( over the last \d+ sec\.); p reached (\d+)\n)");
  std::smatch m;
  if (!std::regex_search(r.err, m, stop_line)) {
    ADD_FAILURE() << r.err;
    return 0;
  }
  const uint64_t reached = std::stoull(m[2]);
  EXPECT_GT(reached, fermat6.pmin);
  EXPECT_LT(reached, fermat6.pmax);
  EXPECT_TRUE(contains(r.err, "Sieve incomplete: " + std::to_string(fermat6.pmin) +
                                  " <= p < " + std::to_string(reached) + "\n"))
      << r.err;
  EXPECT_TRUE(contains(dir.read(checkpoint_name), ",p=" + std::to_string(reached) + ","))
      << dir.read(checkpoint_name);
  const std::vector<std::string> expected =
      reached > known_factor ? std::vector<std::string>{factor_line_of_term}
                             : std::vector<std::string>{};
  EXPECT_EQ(sorted_lines(dir.read("kefactors.txt")), expected);
  return reached;
}

TEST(StopRuleRuns, EndsCleanlyAtItsCheckpointAndAResumedRunGoesOn) {
  scratch_dir dir;
  const uint64_t first = expect_stopped_by_rule(dir, run(fermat6, dir), "factor");
  process_result again = run(fermat6, dir);
  EXPECT_TRUE(contains(again.err, "Resuming from checkpoint p=" + std::to_string(first) + " in " +
                                      checkpoint_name + "\n"))
      << again.err;
  EXPECT_GE(expect_stopped_by_rule(dir, again, "factor"), first);
}

// With an input file the rule counts the listed terms removed.
TEST(StopRuleRuns, WithAnInputFileCountsTermsRemoved) {
  scratch_dir dir;
  dir.write("terms.txt", "1000:P:1:2:257\n1 64\n");
  expect_stopped_by_rule(dir, run(fermat6, dir, {"-i", "terms.txt"}), "removed term");
}

}  // namespace
