// Faults that could lose, skip or double a factor, through the real
// programs: failed writes, changed options on resume, stops, two runs at
// once, checkpoints that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "tests/oracle.h"
#include "tests/search_runs.h"

namespace {

// Half a second of work with a few dozen factors.
const rectangle small = {"small", false, 1, 20000000000000000ull, 20000000000400000ull, 1,
                         200000000000ull, 64, 3000, 2, 1, {}, {}, 0};

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

bool contains(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// The primes of the "UNSAVED: p | ..." lines.
std::vector<uint64_t> unsaved_primes(const std::string &err) {
  std::vector<uint64_t> primes;
  for (size_t at = err.find("UNSAVED: "); at != std::string::npos;
       at = err.find("UNSAVED: ", at + 1))
    primes.push_back(strtoull(err.c_str() + at + 9, nullptr, 10));
  return primes;
}

uint64_t checkpoint_position(const std::string &text) {
  uint64_t pmin, p;
  return sscanf(text.c_str(), "pmin=%" SCNu64 ",p=%" SCNu64, &pmin, &p) == 2 ? p : 0;
}

std::string found_line(size_t n) {
  return "Found " + std::to_string(n) + (n == 1 ? " factor\n" : " factors\n");
}

TEST(SearchWriteFailures, EveryLostLineIsReportedAndFailsTheRun) {
  const std::vector<std::string> expected = reference(small);
  ASSERT_GE(expected.size(), 10u);
  scratch_dir dir;
  process_result r = run(small, dir, {"-q", "-f", "/dev/full"});
  EXPECT_EQ(r.exit_status, -108 & 0xff) << r.err;
  EXPECT_TRUE(contains(r.err, "Cannot write to factors file `/dev/full': No space left on device\n"))
      << r.err;
  EXPECT_EQ(count_of(r.err, "UNSAVED: "), expected.size());
  EXPECT_TRUE(contains(r.err, std::to_string(expected.size()) +
                                  " factors could not be written to `/dev/full'\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Checkpoint not written: factors were not saved\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "\nSieve incomplete: 20000000000000000 <= p < 20000000000000001\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "Sieve complete")) << r.err;
  EXPECT_TRUE(contains(r.err, found_line(expected.size()))) << r.err;
}

// The file fills up in the middle of the run: what was saved stays whole,
// no checkpoint passes a lost line, and a run with room again completes the
// file with every factor exactly once.
TEST(SearchWriteFailures, AFullFileMidRunLosesNothingOnceThereIsRoom) {
  const std::vector<std::string> expected = reference(small);
  ASSERT_GE(expected.size(), 10u);
  scratch_dir dir;
  std::string earlier;
  while (earlier.size() < 65536) earlier += "19999999999999973 | 1*2^64+1\n";
  dir.write("kefactors.txt", earlier);
  const size_t room = 5 * 40;  // a few lines
  rectangle filling = small;
  filling.env = {{"LD_PRELOAD", FILL_UP_PATH},
                 {"KESTREL_FILL_UP", "kefactors.txt:" + std::to_string(earlier.size() + room)}};
  // A sanitizer build would refuse a library preloaded ahead of its runtime.
  const char *asan = getenv("ASAN_OPTIONS");
  filling.env.push_back(
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  process_result full = run(filling, dir, {"-q", "-c", "0"});
  EXPECT_EQ(full.exit_status, -108 & 0xff) << full.err;
  EXPECT_TRUE(contains(full.err, "Cannot write to factors file `kefactors.txt': No space left on device\n"))
      << full.err;
  const std::vector<uint64_t> lost = unsaved_primes(full.err);
  ASSERT_FALSE(lost.empty());
  EXPECT_TRUE(contains(full.err, std::to_string(lost.size()) + " factor")) << full.err;
  EXPECT_FALSE(contains(full.err, "Sieve complete")) << full.err;
  const std::string text = dir.read("kefactors.txt");
  ASSERT_EQ(text.rfind(earlier, 0), 0u);
  ASSERT_EQ(text.back(), '\n') << "a torn line was left behind";
  EXPECT_EQ(sorted_lines(text.substr(earlier.size())).size() + lost.size(), expected.size());
  if (dir.exists(checkpoint_file(small))) {
    EXPECT_LE(checkpoint_position(dir.read(checkpoint_file(small))),
              *std::min_element(lost.begin(), lost.end()));
  }

  process_result again = run(small, dir, {"-q"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(sorted_lines(dir.read("kefactors.txt").substr(earlier.size())), expected);
  EXPECT_TRUE(contains(again.err, found_line(expected.size()))) << again.err;
  EXPECT_FALSE(dir.exists(checkpoint_file(small)));
}

TEST(SearchWriteFailures, ACheckpointThatCannotBeWrittenIsReported) {
  // Leading zeros keep the number (octal 2, times 10^16) but make the
  // checkpoint's name too long for the file system.
  const std::string pmin = std::string(250, '0') + "2e16";
  const std::string name = "kecheck" + pmin + ".txt";
  scratch_dir dir;
  strings args = options_of(small);
  args[2] = pmin;
  args.insert(args.end(), {"-q", "-c", "0"});
  process_result r = run_process(KESTREL_CL_PATH, args, dir, device_env);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Cannot write checkpoint file " + name + ": File name too long\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "\nSieve complete: ")) << r.err;
  EXPECT_EQ(sorted_lines(dir.read("kefactors.txt")), reference(small));
}

std::string checkpoint_lines(const rectangle &r, uint64_t p, uint32_t factor_count,
                             const std::string &form) {
  const prime_tally below = odd_primes_between(r.pmin, p);
  char line[512];
  snprintf(line, sizeof line,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\nnmin=%u,nmax=%u,factor_count=%u%s\n",
           r.pmin, p, below.count, below.sum, r.pmin + p + below.count + below.sum, r.nmin,
           r.nmax, factor_count, form.c_str());
  return line;
}

struct changed_case {
  rectangle search;      // the run that finds the checkpoint of a run of small
  std::string searched;  // "" when the checkpoint is used
};

rectangle changed(const char *name, bool twin, int sign, uint64_t kmin, uint64_t kmax,
                  uint32_t modulus, uint32_t modshift) {
  rectangle r = small;
  r.name = name;
  r.twin = twin;
  r.sign = sign;
  r.kmin = kmin;
  r.kmax = kmax;
  r.modulus = modulus;
  r.modshift = modshift;
  return r;
}

// A checkpoint only covers the search that wrote it; another form, k range
// or class starts again from pmin instead of skipping what it never searched.
TEST(SearchCheckpoints, ChangedSearchStartsAgainFromPmin) {
  const uint64_t p = 20000000000200001ull, kmax = 200000000000ull;
  const std::string form = ",kmin=1,kmax=200000000001,modulus=2,modshift=1,form=+1";
  const std::string was = "k*2^n+1 with 1 <= k <= 200000000001, k == 1 mod 2";
  const changed_case cases[] = {
      {changed("same", false, 1, 1, kmax, 2, 1), ""},
      {changed("riesel", false, -1, 1, kmax, 2, 1),
       "k*2^n-1 with 1 <= k <= 200000000001, k == 1 mod 2"},
      {changed("kmin", false, 1, 1000000, kmax, 2, 1),
       "k*2^n+1 with 1000001 <= k <= 200000000001, k == 1 mod 2"},
      {changed("kmax", false, 1, 1, kmax / 2, 2, 1),
       "k*2^n+1 with 1 <= k <= 100000000001, k == 1 mod 2"},
      {changed("class", false, 1, 1, kmax, 4, 1),
       "k*2^n+1 with 1 <= k <= 200000000001, k == 1 mod 4"},
      {changed("twin", true, 1, 1, kmax, 2, 1),
       "k*2^n+/-1 with 1 <= k <= 200000000001, k == 1 mod 2"},
  };
  for (const changed_case &c : cases) {
    rectangle r = c.search;
    if (r.twin) r.nmin = 65;  // the twin search starts its walk one below nmin
    scratch_dir dir;
    dir.write(std::string(r.twin ? "me" : "ke") + "check20000000000000000.txt",
              checkpoint_lines(r, p, 0, form));
    process_result result = run(r, dir, {"-q"});
    EXPECT_EQ(result.exit_status, 0) << r.name << result.err;
    rectangle upper = r;
    if (c.searched.empty()) {
      upper.pmin = p;
      EXPECT_TRUE(contains(result.err, "Resuming from checkpoint p=20000000000200001")) << result.err;
    } else {
      EXPECT_TRUE(contains(result.err, "Checkpoint file searches " + was + ", but should search " +
                                           c.searched + "!\nIgnoring invalid checkpoint in "))
          << r.name << "\n" << result.err;
    }
    EXPECT_EQ(sorted_lines(dir.read(factors_file(r))), reference(upper)) << r.name;
  }
}

// No exponent range can make a stop wait for the device's batch to end.
const rectangle endless = {"endless", false, 1, 20000000000000000ull, 20000000010000000ull, 1,
                           200000000000ull, 64, 2147483647, 2, 1, {}, {}, 0};

bool has_text(const std::string &path, const std::string &text) {
  return read_file(path).find(text) != std::string::npos;
}

// A progress line past the start: the worker holds its first chunk, so a
// batch is on the device or about to be.
bool progressed(const std::string &text) {
  for (size_t at = text.find("p=2"); at != std::string::npos; at = text.find("p=2", at + 1))
    if (text.compare(at, 20, "p=20000000000000001,") != 0) return true;
  return false;
}

TEST(SearchStops, AStopEndsTheRunWithinSecondsWhateverTheExponentRange) {
  scratch_dir dir;
  child_process child = start(endless, dir, {"-q", "-c", "0", "-r", "1"});
  ASSERT_TRUE(wait_for_event(child, [&] { return progressed(read_file(child.err_path)); }));
  kill(child.pid, SIGTERM);
  // Far beyond the few seconds a stop may take, far below one batch.
  EXPECT_TRUE(ended_within(child, 60)) << "the stop did not end the run";
  process_result r = wait_process(child);
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
  EXPECT_EQ(r.out, "");  // -q: the progress lines are on standard error
  EXPECT_TRUE(contains(r.err, "Batches still on the device were given up: the run resumes from "
                              "p=20000000000000001\nSieve incomplete: "))
      << r.err;
  EXPECT_FALSE(dir.exists(checkpoint_file(endless)));
}

TEST(SearchStops, ASecondRunOnTheSameFactorsFileIsRefused) {
  scratch_dir dir;
  child_process first = start(endless, dir, {"-q"});
  ASSERT_TRUE(wait_for_event(first, [&] { return has_text(first.err_path, "Sieve started: "); }));
  const std::string before = dir.read("kefactors.txt");
  process_result second = run(endless, dir, {"-q"});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_TRUE(contains(second.err, "Factors file `kefactors.txt' is in use by another run\n"))
      << second.err;
  EXPECT_FALSE(contains(second.out, "initialized")) << second.out;
  EXPECT_EQ(dir.read("kefactors.txt"), before);
  kill(first.pid, SIGKILL);
  wait_process(first);
}

}  // namespace
