// Whole runs of kestrel-cl and merlin-cl on the OpenCL device: the factors
// file against a brute-force reference, the start-up checks, and resuming
// from checkpoints.
#include <gtest/gtest.h>
#include <primesieve.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <cinttypes>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/oracle.h"
#include "tests/search_runs.h"

namespace {

// Each parameter is one search rectangle. The fixture keeps no state: the test body makes its own
// scratch directory, so the cases cannot see each other's factors file or checkpoint.
class Rectangles : public ::testing::TestWithParam<rectangle> {};

TEST_P(Rectangles, FactorsFileEqualsTheReference) {
  const rectangle &r = GetParam();
  scratch_dir dir;
  process_result result = run(r, dir);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> expected = reference(r);
  // Guards against a vacuous pass: if the reference came out empty or tiny, the comparisons below
  // would agree without showing much.
  EXPECT_GE(expected.size(), r.min_factors) << "the rectangle proves too little";
  std::vector<std::string> got = sorted_lines(dir.read(factors_file(r)));
  // The vectors are compared element by element, so a doubled line fails here just as a missing or
  // a wrong one does.
  EXPECT_EQ(got, expected);
  // This run is made without -q, and the factor lines printed on stdout have to agree with the
  // file as well.
  EXPECT_EQ(factor_lines_of_stdout(result.out), expected);
  EXPECT_NE(result.out.find("Found " + std::to_string(expected.size()) + " factors\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("\nSieve complete: "), std::string::npos);
  EXPECT_EQ(result.err.find("Computation Error"), std::string::npos) << result.err;
  // A run that reaches the end must leave no checkpoint, or the next run over the same pmin would
  // try to resume from it.
  EXPECT_FALSE(dir.exists(std::string(r.twin ? "me" : "ke") + "check" + std::to_string(r.pmin) + ".txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Searches, Rectangles,
    ::testing::Values(
        rectangle{"plus", false, 1, 20000000000000000ull, 20000000001000000ull, 1, 200000000000ull,
                  64, 3000, 2, 1, {}, {}, 25},
        rectangle{"riesel", false, -1, 30000000000000000ull, 30000000001000000ull, 1,
                  200000000000ull, 64, 3000, 2, 1, {}, {}, 25},
        rectangle{"twin", true, 1, 20000000000000000ull, 20000000002000000ull, 1, 200000000000ull,
                  65, 3000, 6, 3, {}, {}, 25},
        rectangle{"modulus_10_shift_3", false, 1, 20000000001000000ull, 20000000006000000ull, 5,
                  200000000000ull, 64, 3000, 10, 3, {}, {}, 25},
        rectangle{"kmax_below_2_31", false, 1, 150000000000000ull, 150000001000000ull, 1,
                  2000000000ull, 64, 3000, 2, 1, {}, {}, 25},
        rectangle{"two_workers", false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                  200000000000ull, 64, 3000, 2, 1, {"-t", "2", "-C", "4096"},
                  {{"POCL_DEVICES", "pthread pthread"}}, 25},
        // Batches of 1024 primes, a hundred of them: the worker fills each in
        // the arrays of a set the device has given back, every set many times.
        rectangle{"twin_many_batches", true, 1, 20000000000000000ull, 20000000004000000ull, 1,
                  200000000000ull, 65, 3000, 6, 3, {"-m", "1"},
                  {{"POCL_MAX_PTHREAD_COUNT", "2"}}, 100},
        rectangle{"riesel_many_batches", false, -1, 30000000000000000ull,
                  30000000004000000ull, 1, 200000000000ull, 64, 3000, 2, 1, {"-m", "1"},
                  {{"POCL_MAX_PTHREAD_COUNT", "2"}}, 50}),
    [](const testing::TestParamInfo<rectangle> &info) { return std::string(info.param.name); });

// Many flagged primes in every batch, so that the decode is shared out in
// pieces: the helper threads change neither the lines nor their order.
TEST(SearchDecoding, HelperThreadsWriteTheLinesOfOneThread) {
  // The p range is 10000000 wide, ten times that of the "plus" case with the same k and n, and at
  // least 300 factors are demanded instead of 25.
  const rectangle wide_k = {"wide_k", false, 1, 20000000000000000ull, 20000000010000000ull, 1,
                            200000000000ull, 64, 3000, 2, 1, {}, {}, 300};
  // The brute force runs on its own thread while the two searches are under way. The lambda holds
  // wide_k by reference; that is sound even when an ASSERT returns early, because a future from
  // std::async waits for its task when destroyed, and it is destroyed before wide_k.
  std::future<std::vector<std::string>> expected =
      std::async(std::launch::async, [&] { return reference(wide_k); });
  // Two directories, because both runs write a factors file of the same name.
  scratch_dir alone, shared;
  process_result one = run(wide_k, alone, {"-D", "0"});
  process_result many = run(wide_k, shared, {"-D", "7"});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  ASSERT_EQ(many.exit_status, 0) << many.err;
  const std::string text = shared.read(factors_file(wide_k));
  // A std::future gives up its value once, so the result is kept in a variable for the two checks
  // that need it.
  const std::vector<std::string> lines = expected.get();
  EXPECT_GE(lines.size(), wide_k.min_factors) << "the rectangle proves too little";
  EXPECT_EQ(sorted_lines(text), lines);
  // The sorted comparison above shows that the set of lines is right. This one compares the raw
  // text, so a piece decoded early and written out of turn would fail here.
  EXPECT_EQ(text, alone.read(factors_file(wide_k)));
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(many.err.find("Computation Error"), std::string::npos) << many.err;
}

}  // namespace

namespace {

// Takes args by value and puts the program name in front as argv[0], so the caller's list stays as
// it was.
process_result kestrel(const scratch_dir &dir, strings args) {
  args.insert(args.begin(), "kestrel-cl");
  return run_process(KESTREL_CL_PATH, args, dir, device_env);
}

// Runs a tiny search to its end with the default class: both k bounds move to odd numbers, 10 to
// 11 and 10000 to 10001, and n starts at 64 although no -n is given.
TEST(SearchInit, WorkedExample) {
  scratch_dir dir;
  process_result r =
      kestrel(dir, {"-k", "10", "-K", "10000", "-N", "100", "-p", "1e12", "-P", "1000000100000"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("nstart=64, nstep=27\nkestrel initialized: 11 <= k <= 10001, 64 <= n < 100\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Found 0 factors\n"), std::string::npos);
  EXPECT_EQ(dir.read("kefactors.txt"), "");
}

// One command line that must be turned down. The status is written as the program's negative code;
// a process can only hand back its low eight bits, so -178 is seen as 78 and -108 as 148.
struct refusal {
  strings args;
  int status;
  const char *message;
};

TEST(SearchInit, RefusesBadRectangles) {
  // Several cases sit exactly on a limit. With -k 1 and -K 206158430209 the difference is
  // 206158430208, which equals 3*2^36 and is refused; one less is accepted in
  // KRangeMovesIntoTheClass. Likewise -K 1e12 with -p 1e12 is refused because kmax must be
  // strictly below pmin.
  const refusal cases[] = {
      {{"-k", "5", "-p", "1e12"}, -178, "Please specify an input file or all of kmin, kmax, and nmax\n"},
      {{"-K", "5", "-p", "1e12"}, -178, "Please specify an input file or all of kmin, kmax, and nmax\n"},
      // Without nmax the n range would be empty.
      {{"-k", "1", "-K", "5", "-n", "64", "-p", "1e12"}, -178,
       "Please specify an input file or all of kmin, kmax, and nmax\n"},
      {{"-k", "10", "-K", "5", "-N", "100", "-p", "1e12"}, -178, "kmin <= kmax is required\n"},
      {{"-k", "1", "-K", "1e12", "-N", "100", "-p", "1e12"}, -178, "kmax < pmin is required\n"},
      {{"-k", "1", "-K", "206158430209", "-N", "100", "-p", "1e12"}, -178,
       "kmax-kmin < 3*2^36 is required\n"},
      {{"-k", "1", "-K", "100", "-n", "100", "-N", "50", "-p", "1e12"}, -178,
       "nmin <= nmax is required\n"},
      {{"-k", "1", "-K", "100", "-N", "100", "-p", "1e12", "-f", "no/such/dir/f.txt"}, -108,
       "Cannot open factors file `no/such/dir/f.txt'\n"},
      // A modshift at or above the modulus would move the k range past its bounds.
      {{"-M", "2", "-s", "3", "-k", "1", "-K", "100", "-N", "100", "-p", "1e12"}, -178,
       "modshift < modulus is required\n"},
      {{"-M", "4", "-s", "5", "-k", "1", "-K", "100", "-N", "100", "-p", "1e12"}, -178,
       "modshift < modulus is required\n"},
      {{"-k", "1", "-K", "5", "-M", "6", "-s", "2147483647", "-N", "100", "-p", "1e12"}, -178,
       "modshift < modulus is required\n"},
      {{"-k", "1", "-K", "100", "-p", "1e12", "-i", "terms.txt"}, -108,
       "terms.txt: No such file or directory\n"},
      // Refused before the file is read: no k would pass the residue test.
      {{"-M", "2", "-s", "3", "-p", "1e12", "-i", "terms.txt"}, -178,
       "modshift < modulus is required\n"},
  };
  scratch_dir dir;
  for (const refusal &c : cases) {
    process_result r = kestrel(dir, c.args);
    EXPECT_EQ(r.exit_status, c.status & 0xff) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// The expected bounds are the class member within the block of modulus numbers that holds the
// given bound. For modulus 6 and shift 3, both 96 and 100 lie in 96..101 and become 99, so kmax
// can move down as well as up; for modulus 2, 100 becomes 101. With -M 4 after -s 5 the expected
// class is 2 mod 4, whereas RefusesBadRectangles expects the opposite order of the two options to
// be refused.
TEST(SearchInit, KRangeMovesIntoTheClass) {
  // These runs stop at the device set-up (pmin too small), after the line.
  const struct { bool twin; strings args; const char *line; } cases[] = {
      {false, {"-k", "10", "-K", "100"}, "kestrel initialized: 11 <= k <= 101, "},
      {false, {"-s", "5", "-M", "4", "-k", "1", "-K", "100"}, "kestrel initialized: 2 <= k <= 102, "},
      {true, {"-k", "1", "-K", "100"}, "merlin initialized: 3 <= k <= 99, "},
      {true, {"-k", "1", "-K", "96"}, "merlin initialized: 3 <= k <= 99, "},
      {false, {"-k", "1", "-K", "206158430208", "-p", "1e12"},  // the widest k range
       "kestrel initialized: 1 <= k <= 206158430209, "},
  };
  scratch_dir dir;
  for (const auto &c : cases) {
    strings args = c.args;
    // The shared options go before those of the case, so a later -p in the case takes effect. The
    // widest k range needs that, since its kmax lies above 1e9 and kmax < pmin is required.
    args.insert(args.begin(), {c.twin ? "merlin-cl" : "kestrel-cl", "-p", "1e9", "-N", "100"});
    process_result r = run_process(c.twin ? MERLIN_CL_PATH : KESTREL_CL_PATH, args, dir, device_env);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.exit_status, 0);
  }
}

// ---- Checkpoints of real runs ----

// About two seconds of work on two PoCL threads: room for a few checkpoints
// at one a second.
const rectangle wide = {"wide", false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                        200000000000ull, 64, 200000, 2, 1, {}, {}, 0};

// An uninterrupted second run: the factors the interrupted ones must add up
// to (the brute force checks it on the start of the range).
std::vector<std::string> uninterrupted_lines(const rectangle &r) {
  // Its own directory lets this run go on beside the interrupted ones without touching their
  // files. The check is an EXPECT because ASSERT can only be used in functions that return void.
  scratch_dir dir;
  process_result result = run(r, dir, {"-q"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return sorted_lines(dir.read(factors_file(r)));
}

std::string driver_tally_line(const std::string &err) {
  // The newline in the pattern ties the match to the start of a line, so a ",count=" inside
  // another line is not taken. If the line has no newline after it, the length wraps to a huge
  // number and substr stops at the end of the text.
  size_t at = err.find("\ncount=");
  return at == std::string::npos ? "" : err.substr(at + 1, err.find('\n', at + 1) - at - 1);
}

// Must match the program's output character for character, as the two are compared as strings;
// hence the sum is padded to 16 hex digits.
std::string tally_line(const prime_tally &t) {
  char line[96];
  snprintf(line, sizeof line, "count=%" PRIu64 ",sum=0x%016" PRIx64, t.count, t.sum);
  return line;
}

// The numbers read back from a checkpoint. has_factor_count tells a factor count of zero from an
// application line that could not be read.
struct checkpoint_fields {
  uint64_t pmin = 0, p = 0, count = 0, sum = 0, checksum = 0;
  bool has_factor_count = false;
  unsigned factor_count = 0;
};

// The driver's line, and the factor count of the application's line.
bool parse_checkpoint_text(const std::string &text, checkpoint_fields *c) {
  // All five fields must convert. On failure some of them may already have been overwritten, so
  // callers use the fields only after a true result.
  if (sscanf(text.c_str(),
             "pmin=%" SCNu64 ",p=%" SCNu64 ",count=%" SCNu64 ",sum=0x%" SCNx64
             ",checksum=0x%" SCNx64,
             &c->pmin, &c->p, &c->count, &c->sum, &c->checksum) != 5)
    return false;
  size_t end = text.find('\n');
  // The %*u fields are skipped and do not count as conversions, so success is 1. A missing or
  // different second line does not make the function fail; it only leaves has_factor_count false.
  c->has_factor_count =
      end != std::string::npos &&
      sscanf(text.c_str() + end + 1, "nmin=%*u,nmax=%*u,factor_count=%u", &c->factor_count) == 1;
  return true;
}

// Parsing stops at the space before the bar, which leaves the prime p that starts each line. The
// order is kept, so a sorted list stays sorted. The bound is exclusive, because a checkpoint at p
// covers the primes below p and not p itself.
std::vector<std::string> lines_below(const std::vector<std::string> &lines, uint64_t p) {
  std::vector<std::string> below;
  for (const std::string &line : lines)
    if (strtoull(line.c_str(), nullptr, 10) < p) below.push_back(line);
  return below;
}

// Uses the overload that does not throw: the file is polled while the child runs and may not exist
// yet, which counts as size 0.
uintmax_t size_of(const std::string &path) {
  std::error_code error;
  uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

const char *signal_name(int sig) {
  return sig == SIGKILL ? "SIGKILL" : sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "?";
}

// What one run left behind. The file contents are copied here because the next run in the same
// directory changes them, and the checks on every stage are made after the last run.
struct search_run {
  int sig = 0;       // sent to it, 0 for none
  std::string when;  // the moment it was sent
  bool ended_first = false;  // it had ended before the signal
  std::string checkpoint_before, checkpoint_after, factors_after;
  process_result result;
};

// Waits for the moment drawn for this run; false when the child ended first.
bool wait_for_moment(std::mt19937 &rng, const child_process &child, const scratch_dir &dir,
                     const std::string &checkpoint,
                     const std::shared_future<std::vector<std::string>> &expected,
                     search_run *run) {
  const std::string factors = dir.file(factors_file(wide));
  switch (rng() % 3) {
    case 0:
      run->when = "when a checkpoint was written";
      // A resumed run starts with the old checkpoint still on disk, so being non-empty is not
      // enough: the text must also differ from what was there before the start.
      return wait_for_event(child, [&] {
        std::string now = dir.read(checkpoint);
        return !now.empty() && now != run->checkpoint_before;
      });
    case 1: {
      // Draws 0, 1 or 2. With 0 the signal follows directly on the thread's start, before any
      // further checkpoint is waited for.
      const unsigned changes = rng() % 3;
      run->when = "after Thread 0 starting and " + std::to_string(changes) + " checkpoint changes";
      if (!wait_for_event(child, [&] {
            return read_file(child.err_path).find("Thread 0 starting\n") != std::string::npos;
          }))
        return false;
      std::string seen = dir.read(checkpoint);
      for (unsigned i = 0; i < changes; i++) {
        // The predicate moves seen forward when it fires, so each round waits for text newer than
        // the last. Writes that fall between two polls count as one change, and here the removal
        // of the checkpoint counts too.
        if (!wait_for_event(child, [&] {
              std::string now = dir.read(checkpoint);
              if (now == seen) return false;
              seen = now;
              return true;
            }))
          return false;
      }
      return true;
    }
    default: {
      // Adds up the size of the finished factors file, one byte per line for the newline. get()
      // blocks until the uninterrupted run is done while the child keeps working, so the child may
      // have ended by the time the target is drawn.
      uintmax_t whole = 0;
      for (const std::string &line : expected.get()) whole += line.size() + 1;
      const uintmax_t now = size_of(factors);
      // The max keeps the lower bound from exceeding the upper one, which the distribution
      // requires. If the target is the full size, the file never grows past it and the wait lasts
      // until the child ends.
      const uintmax_t target =
          std::uniform_int_distribution<uintmax_t>(now, std::max(now, whole))(rng);
      run->when = "when the factors file passed " + std::to_string(target) + " bytes";
      return wait_for_event(child, [&] { return size_of(factors) > target; });
    }
  }
}

// more: further options of every interrupted and resumed run of area.
void interrupted_runs_resume_to_the_same_factors(const rectangle &area, const strings &more) {
  std::shared_future<std::vector<std::string>> reference_lines =
      std::async(std::launch::async, [&] { return uninterrupted_lines(area); }).share();
  rectangle start_of_wide = area;
  start_of_wide.pmax = area.pmin + 10000;
  std::future<std::vector<std::string>> reference_of_start =
      std::async(std::launch::async, [&] { return reference(start_of_wide); });
  const prime_tally whole = odd_primes_between(area.pmin, area.pmax);
  // Each repetition draws other choices; the first ones repeat with the same
  // --gtest_random_seed.
  static unsigned repetition = 0;
  const unsigned gtest_seed = (unsigned)::testing::UnitTest::GetInstance()->random_seed();
  const unsigned seed = gtest_seed + 7919 * repetition++;
  SCOPED_TRACE("choices from seed " + std::to_string(seed) + " (--gtest_random_seed=" +
               std::to_string(gtest_seed) + ", repetition " + std::to_string(repetition) + ")");
  std::mt19937 rng(seed);
  const std::string checkpoint = checkpoint_file(area);
  const int signals[] = {SIGKILL, SIGINT, SIGTERM};
  const size_t most_interrupted = 6;
  scratch_dir dir;
  std::vector<search_run> runs;
  bool finish = false;
  for (;;) {
    search_run run;
    run.checkpoint_before = dir.read(checkpoint);
    const bool interrupt = !finish && runs.size() < most_interrupted;
    strings options = {"-c", "1", "-q"};
    options.insert(options.end(), more.begin(), more.end());
    child_process child = start(area, dir, options);
    if (interrupt) {
      run.sig = signals[rng() % 3];
      const bool happened = wait_for_moment(rng, child, dir, checkpoint, reference_lines, &run);
      run.ended_first = child_ended(child);
      EXPECT_TRUE(happened || run.ended_first) << "no event came " << run.when;
      kill(child.pid, run.sig);  // harmless once it has ended: it is not reaped yet
    }
    run.result = wait_process(child);
    run.checkpoint_after = dir.read(checkpoint);
    run.factors_after = dir.read(factors_file(area));
    runs.push_back(run);
    const process_result &r = runs.back().result;
    if (r.signal == 0) {
      ASSERT_EQ(r.exit_status, 0) << r.err;
      break;  // done: by itself, or before the signal came
    }
    ASSERT_TRUE(interrupt) << "the last run ended by signal " << r.signal << "\n" << r.err;
    ASSERT_EQ(r.signal, run.sig) << r.err;
    if (r.err.find("\nSieve complete: ") != std::string::npos && run.checkpoint_after.empty()) {
      // A stop during the last chunk still finishes the range and says so,
      // its removal rate the last line.
      if (r.err.find("\nRemoval rate: ") != std::string::npos) break;
      // Killed after removing its checkpoint: the next run starts over, and
      // one such run from the start is enough.
      finish = true;
    }
    if (!run.checkpoint_after.empty()) {
      checkpoint_fields c;
      ASSERT_TRUE(parse_checkpoint_text(run.checkpoint_after, &c)) << run.checkpoint_after;
      EXPECT_EQ(c.pmin, area.pmin);
      EXPECT_EQ(c.checksum, c.pmin + c.p + c.count + c.sum) << run.checkpoint_after;
      // The final checkpoint's p can lie past pmax; nothing there is handed out.
      EXPECT_EQ((prime_tally{c.count, c.sum}), odd_primes_between(c.pmin, std::min(c.p, area.pmax)))
          << run.checkpoint_after;
    }
  }

  const std::vector<std::string> &expected = reference_lines.get();
  ASSERT_GE(expected.size(), 500u);
  const std::vector<std::string> start_lines = reference_of_start.get();
  EXPECT_FALSE(start_lines.empty());
  EXPECT_EQ(lines_below(expected, start_of_wide.pmax), start_lines);
  const process_result &last = runs.back().result;
  EXPECT_EQ(sorted_lines(dir.read(factors_file(area))), expected);
  EXPECT_EQ(driver_tally_line(last.err), tally_line(whole)) << last.err;
  EXPECT_NE(last.err.find("Found " + std::to_string(expected.size()) + " factors\n"),
            std::string::npos)
      << last.err;
  EXPECT_FALSE(dir.exists(checkpoint));
  EXPECT_FALSE(dir.exists(checkpoint + ".new"));

  std::string story;
  for (size_t i = 0; i < runs.size(); i++) {
    const search_run &run = runs[i];
    const std::string &err = run.result.err;
    checkpoint_fields c;
    const std::string what =
        "run " + std::to_string(i + 1) + (run.checkpoint_before.empty() ? "" : " (resumed)") +
        ": " + (run.sig ? signal_name(run.sig) + (" " + run.when) : "not interrupted");
    story += what + (run.ended_first ? " (had ended)" : "") + "; ended by " +
             (run.result.signal ? signal_name(run.result.signal)
                                : "exit " + std::to_string(run.result.exit_status)) +
             (err.find("\nSieve complete: ") != std::string::npos ? " after Sieve complete" : "") +
             (parse_checkpoint_text(run.checkpoint_after, &c)
                  ? ", checkpoint p=" + std::to_string(c.p)
                  : "") +
             "\n";
    SCOPED_TRACE(what);
    EXPECT_EQ(err.find("Ignoring invalid checkpoint"), std::string::npos) << err;
    EXPECT_FALSE(err.find("Thread 0 interrupted") != std::string::npos &&
                 err.find("Sieve complete") != std::string::npos)
        << err;
    if (!run.checkpoint_before.empty() && parse_checkpoint_text(run.checkpoint_before, &c)) {
      EXPECT_NE(err.find("Resuming from checkpoint p=" + std::to_string(c.p) + " in " + checkpoint +
                         "\n"),
                std::string::npos)
          << err;
    }
    // Never a line twice, never a line that is not a factor, at any stage.
    const std::vector<std::string> lines = sorted_lines(run.factors_after);
    EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), lines.begin(), lines.end()));
    // Every factor below a checkpoint is on disk, and counted in it.
    if (!run.checkpoint_after.empty() && parse_checkpoint_text(run.checkpoint_after, &c)) {
      const std::vector<std::string> below = lines_below(expected, c.p);
      EXPECT_EQ(lines_below(lines, c.p), below) << run.checkpoint_after;
      EXPECT_TRUE(c.has_factor_count) << run.checkpoint_after;
      EXPECT_EQ(c.factor_count, below.size()) << run.checkpoint_after;
    }
  }
  std::cout << story;
}

// The worker decodes alone: the run takes as long on any machine.
TEST(SearchCheckpoints, InterruptedRunsResumeToTheSameFactors) {
  interrupted_runs_resume_to_the_same_factors(wide, {"-D", "0"});
}

// Checkpoints and stops wait for the helpers' share of the decode too; a
// wider range keeps the run about as long as the one above.
TEST(SearchCheckpoints, InterruptedRunsWithDecodeHelpersResumeToTheSameFactors) {
  // Five times the p range of wide.
  rectangle wider = wide;
  wider.pmax = wide.pmin + 5000000;
  interrupted_runs_resume_to_the_same_factors(wider, {"-D", "2"});
}

// A run stopped between its final checkpoint and removing it leaves a
// checkpoint past pmax: the next run only has to finish the bookkeeping.
TEST(SearchCheckpoints, FinalCheckpointLeftBehindMeansDone) {
  const rectangle small = {"small", false, 1, 20000000000000000ull, 20000000000400000ull, 1,
                           200000000000ull, 64, 3000, 2, 1, {}, {}, 0};
  const std::vector<std::string> expected = reference(small);
  ASSERT_FALSE(expected.empty());
  const prime_tally whole = odd_primes_between(small.pmin, small.pmax);
  scratch_dir dir;
  process_result first = run(small, dir, {"-q"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string factors = dir.read(factors_file(small));
  ASSERT_EQ(sorted_lines(factors), expected);
  // The k range as the program records it, moved into the class.
  uint64_t kmin = 0, kmax = 0;
  size_t at = first.err.find("kestrel initialized: ");  // under -q, on standard error
  ASSERT_NE(at, std::string::npos) << first.err;
  ASSERT_EQ(sscanf(first.err.c_str() + at, "kestrel initialized: %" SCNu64 " <= k <= %" SCNu64,
                   &kmin, &kmax),
            2);

  const uint64_t p = small.pmax | 1;
  // The application line names its factors file, after an FNV-1a checksum
  // over the rest of the line.
  char fields[320];
  snprintf(fields, sizeof fields,
           "nmin=%u,nmax=%u,factor_count=%zu,kmin=%" PRIu64 ",kmax=%" PRIu64
           ",modulus=%u,modshift=%u,form=+1,pmax=%" PRIu64,
           small.nmin, small.nmax, expected.size(), kmin, kmax, small.modulus, small.modshift,
           small.pmax);
  const std::string named = std::string(",factors=") + factors_file(small);
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : fields + named) hash = (hash ^ c) * 0x100000001b3ull;
  char text[768];
  snprintf(text, sizeof text,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\n%s,checksum=0x%016" PRIx64 "%s\n",
           small.pmin, p, whole.count, whole.sum, small.pmin + p + whole.count + whole.sum, fields,
           hash, named.c_str());
  const std::string checkpoint = checkpoint_file(small);
  ASSERT_EQ(checkpoint, "kecheck20000000000000000.txt");
  dir.write(checkpoint, text);

  process_result again = run(small, dir, {"-q"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_NE(again.err.find("Resuming from checkpoint p=" + std::to_string(p) + " in " + checkpoint +
                           "\n"),
            std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("\nSieve complete: "), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("Ignoring invalid checkpoint"), std::string::npos) << again.err;
  EXPECT_EQ(dir.read(factors_file(small)), factors);
  EXPECT_NE(again.err.find("Found " + std::to_string(expected.size()) + " factors\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(driver_tally_line(again.err), tally_line(whole)) << again.err;
  EXPECT_EQ(dir.list(), std::vector<std::string>{factors_file(small)});
}

// Builds the first line of a checkpoint. A skew other than 0 spoils the checksum and leaves the
// other fields believable.
std::string driver_line(uint64_t pmin, uint64_t p, uint64_t count, uint64_t sum, uint64_t skew = 0) {
  char line[256];
  snprintf(line, sizeof line,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\n",
           pmin, p, count, sum, pmin + p + count + sum + skew);
  return line;
}

// found_before is the part of the final count that comes from the checkpoint: 7 when it is
// accepted with factor_count=7, and 0 when it is ignored and the search starts again from pmin.
struct app_line_case {
  const char *name;
  std::string app_line;
  std::string factors;  // the factors file before the run
  uint64_t skew;        // added to the checksum
  std::string message;  // "" when the checkpoint is used
  uint32_t found_before;
};

TEST(SearchCheckpoints, ApplicationLineIsCheckedOnResume) {
  const rectangle small = {"small", false, 1, 20000000000000000ull, 20000000000400000ull, 1,
                           200000000000ull, 64, 3000, 2, 1, {}, {}, 0};
  const uint64_t p = 20000000000200001ull;
  rectangle upper = small;
  upper.pmin = p;
  const size_t above = reference(upper).size(), whole = reference(small).size();
  const std::string ignored =
      "Ignoring invalid checkpoint in kecheck20000000000000000.txt because ";
  const std::string old_line = "19999999999999973 | 1*2^64+1\n";
  const app_line_case cases[] = {
      {"used", "nmin=64,nmax=3000,factor_count=7\n", old_line, 0, "", 7},
      {"other n range", "nmin=64,nmax=2000,factor_count=0\n", "", 0,
       "Checkpoint file searches 64-2000, but should search 64-3000!\n" + ignored +
           "it couldn't be read.\n", 0},
      {"unreadable", "factors=7\n", old_line, 0,
       "Failed to read checkpoint file data!\n" + ignored + "it couldn't be read.\n", 0},
      {"factors file missing", "nmin=64,nmax=3000,factor_count=3\n", "", 0,
       "Factors file missing.  Restarting test.\n" + ignored + "it couldn't be read.\n", 0},
      {"checksum", "nmin=64,nmax=3000,factor_count=5\n", old_line, 1, ignored + "the checksum failed.\n", 0},
  };
  for (const app_line_case &c : cases) {
    scratch_dir dir;
    dir.write("kecheck20000000000000000.txt", driver_line(small.pmin, p, 1, 2, c.skew) + c.app_line);
    if (!c.factors.empty()) dir.write("kefactors.txt", c.factors);
    process_result r = run(small, dir, {"-q"});
    EXPECT_EQ(r.exit_status, 0) << c.name << r.err;
    if (c.message.empty()) {
      EXPECT_NE(r.err.find("Resuming from checkpoint p=20000000000200001"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    }
    size_t found = c.found_before + (c.message.empty() ? above : whole);
    EXPECT_NE(r.err.find("Found " + std::to_string(found) + " factor"), std::string::npos)
        << c.name << "\n" << r.err;
  }
}

}  // namespace

namespace {

// A run killed in the middle of a line must not cost the next run its first
// line: the start of a line it left is cut off before anything is appended.
TEST(SearchFactorsFile, TornLastLineIsEndedFirst) {
  const rectangle r = {"torn", false, 1, 20000000000000000ull, 20000000000400000ull, 1,
                       200000000000ull, 64, 3000, 2, 1, {}, {}, 0};
  scratch_dir dir;
  dir.write("kefactors.txt", "20000000000000591 | 1113");
  process_result result = run(r, dir, {"-q"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::string text = dir.read("kefactors.txt");
  std::vector<std::string> expected = reference(r);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(sorted_lines(text), expected);
}

}  // namespace
