/*
 * Checks the wording and figures of the speed and status lines by calling format_speed and
 * report_status directly with made-up clock values. The fixture puts the shared settings and run
 * state at a known start before each test, and its line helper captures what one report prints.
 * The quiet flag is not part of that set-up, so a test has to set it before asking for a line.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"
#include "driver/progress.h"
#include "driver/state.h"
#include "search/search.h"

namespace {

// Rates are in millions of p per second, which equals p per microsecond. Four significant digits
// are shown, and M is the largest unit, so 1000 stays 1000M.
TEST(Progress, SpeedUnitsAndDecimals) {
  const struct { double rate; const char *text; } cases[] = {
      {1.0, "1.000M p/sec"},       {0.9999, "999.9K p/sec"},   {0.0005, "500.0 p/sec"},
      {0.5, "500.0K p/sec"},       {0, "0.000 p/sec"},         {10, "10.00M p/sec"},
      {100, "100.0M p/sec"},       {1000, "1000M p/sec"},      {9.9994, "9.999M p/sec"},
      {262144000 / 60e6, "4.369M p/sec"},
  };
  for (const auto &c : cases) {
    char out[64];
    format_speed(out, sizeof out, c.rate);
    EXPECT_STREQ(out, c.text) << c.rate;
  }
}

class ProgressLine : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.pmin = 1000000000000ull;
    settings.pmax = 1001000000000ull;
    run.start_p = 1000000000001ull;
    run.sieve_start_time = time(nullptr) - 60;
    run.last_report_us = 5000000;
    run.last_report_cpu_us = 1000000;
    run.last_report_p = run.start_p;
    run.program_start_us = 5000000;  // an hour is 3600 s after it
  }
  std::string line(uint64_t now, uint64_t cpu, uint64_t p, uint64_t factors = 0) {
    search_counts found;
    found.factors = found.removed = factors;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report_status(now, cpu, p, found);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Under -q the line goes to standard error, leaving standard output alone.
    EXPECT_EQ(settings.quiet ? out : err, "");
    return settings.quiet ? err : out;
  }
};

TEST_F(ProgressLine, WorkedExample) {
  settings.quiet = false;
  // 60 s pass between 5000000 and 65000000 us. p advances by 262144000, or 4.369M a second; 9 s of
  // CPU time over 60 s is 0.15 cores; 262144001 of 10^9 is 26.2%.
  std::string text = line(65000000, 10000000, 1000262144001ull, 42);
  EXPECT_EQ(text.rfind("p=1000262144001, 4.369M p/sec, 0.15 CPU cores, 26.2% done. ETA ", 0), 0u)
      << text;
  // 42 factors in the run's first minute.
  const std::string end = ", 42 factors, 2520.0/hour  \n";
  ASSERT_GT(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

// The factors found so far and their rate per hour of the run end the line.
TEST_F(ProgressLine, FactorsFoundAndTheirRate) {
  settings.quiet = false;
  const struct { uint64_t now, factors; const char *end; } cases[] = {
      {65000000, 1, "done. 1 factor, 60.0/hour  \n"},
      {3605000000ull, 7, "done. 7 factors, 7.0/hour  \n"},
      {5000000 + 7200000000ull, 3, "done. 3 factors, 1.5/hour  \n"},
      {5000000, 0, "done. 0 factors, 0.0/hour  \n"},  // no time has passed
  };
  for (const auto &c : cases) {
    // p stays at its start, so there is no ETA and the factor count follows "done." directly.
    const std::string text = line(c.now, 1000000, run.start_p, c.factors);
    const std::string end = c.end;
    ASSERT_GT(text.size(), end.size()) << text;
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
  }
}

TEST_F(ProgressLine, NoProgressHasNoEtaAndQuietEndsInReturnOnStandardError) {
  settings.quiet = true;
  EXPECT_EQ(line(65000000, 1000000, run.start_p),
            "p=1000000000001, 0.000 p/sec, 0.00 CPU cores, 0.0% done. 0 factors, 0.0/hour  \r");
  // The flag is global and SetUp leaves it alone, so it is put back for later tests.
  settings.quiet = false;
}

}  // namespace
