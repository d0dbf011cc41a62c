/*
 * Builds the command line of a grid-client run, picks numbers out of its checkpoint text, and
 * produces a reference list of factors from a plain run.
 */
#include "tests/grid_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

const char *grid_program(bool twin) { return twin ? MERLIN_CL_BOINC_PATH : KESTREL_CL_BOINC_PATH; }

strings grid_options(const rectangle &r, strings more) {
  strings args = options_of(r);
  args[0] = r.twin ? "merlin-cl-boinc" : "kestrel-cl-boinc";
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string temp_factors_file(const rectangle &r) { return std::string(factors_file(r)) + ".0"; }

// Counts newlines, so a last line cut off before its newline is not counted: "a\nb" gives 1.
size_t line_count(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

long checkpoint_factor_count(const std::string &checkpoint) {
  const char *field = strstr(checkpoint.c_str(), "factor_count=");
  if (field == nullptr) return -1;
  return strtol(field + strlen("factor_count="), nullptr, 10);
}

uint64_t checkpoint_p(const std::string &checkpoint) {
  // The leading comma keeps a field whose name merely ends in p from matching; ",p=50," gives 50.
  const char *field = strstr(checkpoint.c_str(), ",p=");
  return field == nullptr ? 0 : strtoull(field + 3, nullptr, 10);
}

std::vector<std::string> standalone_result(const rectangle &r) {
  scratch_dir dir;
  // A failed expectation marks the test but does not return, so the caller still gets whatever
  // lines were written.
  EXPECT_EQ(run(r, dir).exit_status, 0);
  return sorted_lines(dir.read(factors_file(r)));
}
