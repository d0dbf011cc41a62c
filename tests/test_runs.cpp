// Whole runs of the real driver, sieve and workers (null application):
// counts against primesieve, pauses, signals, checkpoints and resumption.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/oracle.h"
#include "tests/process.h"

namespace {

using strings = std::vector<std::string>;

// Puts the program name in front of the arguments as the first of them. args is taken by value, so
// a caller can pass the same list to a first run and to the run that resumes it.
process_result null_run(const scratch_dir &dir, strings args, const env_list &env = {}) {
  args.insert(args.begin(), "kestrel-null");
  return run_process(KESTREL_NULL_PATH, args, dir, env);
}

// As null_run, but returns while the child still runs. The caller has to end it and collect its
// output and signal with wait_process.
child_process null_start(const scratch_dir &dir, strings args, const env_list &env = {}) {
  args.insert(args.begin(), "kestrel-null");
  return start_process(KESTREL_NULL_PATH, args, dir, env);
}

// The driver's closing "count=...,sum=0x..." line (or the null application's).
bool find_tally(const std::string &text, const std::string &label, prime_tally *t) {
  // The label says which tally is meant: "\n" accepts only a count= that begins a line, so the
  // same word in the middle of a line is passed over.
  size_t at = text.find(label + "count=");
  if (at == std::string::npos) return false;
  // Scanning starts after the label, at "count=". Both numbers must convert; on false, t may
  // already hold a new count beside an old sum.
  return sscanf(text.c_str() + at + label.size(), "count=%" SCNu64 ",sum=0x%" SCNx64, &t->count,
                &t->sum) == 2;
}

prime_tally driver_tally(const process_result &r) {
  prime_tally t;
  bool found = find_tally(r.err, "\n", &t);
  // EXPECT and not ASSERT, because an ASSERT macro can only be used in a function returning void.
  // The text searched is printed when the line is missing.
  EXPECT_TRUE(found) << r.err;
  return t;
}

prime_tally app_tally(const process_result &r) {
  prime_tally t;
  bool found = find_tally(r.out, "null application received ", &t);
  EXPECT_TRUE(found) << r.out;
  return t;
}

uint64_t app_flushes(const process_result &r) {
  // The 8 below is the length of "flushes=". A missing field counts as 0 flushes, which fails a
  // test that wants more than some number of them.
  size_t at = r.out.find("flushes=");
  return at == std::string::npos ? 0 : strtoull(r.out.c_str() + at + 8, nullptr, 10);
}

struct checkpoint_line {
  uint64_t pmin, p, count, sum, checksum;
};

bool parse_checkpoint(const std::string &text, checkpoint_line *c) {
  // All five fields have to convert. A file cut off inside the first line gives a smaller number
  // (or EOF) and so false, with the later fields of c left unset.
  return sscanf(text.c_str(), "pmin=%" SCNu64 ",p=%" SCNu64 ",count=%" SCNu64 ",sum=0x%" SCNx64
                              ",checksum=0x%" SCNx64,
                &c->pmin, &c->p, &c->count, &c->sum, &c->checksum) == 5;
}

std::string checkpoint_text(uint64_t pmin, uint64_t p, prime_tally t, uint64_t checksum_delta = 0,
                            const char *app = "nmin=0,nmax=0,factor_count=0\n") {
  char line[256];
  // The checksum is the sum of the four values before it, modulo 2^64. checksum_delta shifts the
  // checksum alone, so a delta of 1 gives a line that reads well but fails verification.
  snprintf(line, sizeof line,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\n",
           pmin, p, t.count, t.sum, pmin + p + t.count + t.sum + checksum_delta);
  return line + std::string(app);
}

// A checkpoint on disk must be whole and must count exactly the primes below it.
void expect_sound_checkpoint(const scratch_dir &dir, const std::string &name, uint64_t pmin) {
  std::string text = dir.read(name);
  checkpoint_line c;
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(parse_checkpoint(text, &c)) << text;
  EXPECT_EQ(c.pmin, pmin);
  EXPECT_EQ(c.checksum, c.pmin + c.p + c.count + c.sum);
  // The sieve's own count is not taken on trust: the oracle counts the range from pmin up to p
  // again. A checkpoint ahead of or behind its p fails here even with a matching checksum.
  EXPECT_EQ((prime_tally{c.count, c.sum}), odd_primes_between(pmin, c.p)) << text;
  EXPECT_NE(text.find("\nnmin=0,nmax=0,factor_count=0\n"), std::string::npos) << text;
}

void expect_no_files(const scratch_dir &dir) {
  // The streamed message is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(dir.list().empty()) << "left behind: " << dir.list().front();
}

struct count_case {
  strings args;
  uint64_t from, to;
};

TEST(Runs, CountAndSumOfEveryPrimeHandedOut) {
  // The starts include even numbers (4 and 30), and 4 leaves out the prime 3. Numbers are given
  // both as 1e9 and written out, and thread counts go up to 32 on a range that ends at 100000.
  const count_case cases[] = {
      {{"-p", "3", "-P", "3000000"}, 3, 3000000},
      {{"-p", "4", "-P", "3000001", "-t", "3", "-B", "1024", "-C", "64"}, 4, 3000001},
      {{"-p", "1e9", "-P", "1003000000", "-t", "8", "-B", "4096", "-C", "256", "--blocks", "4"},
       1000000000, 1003000000},
      {{"-p", "30", "-P", "100000", "-t", "32", "-B", "1024", "-C", "64"}, 30, 100000},
      {{"-p", "1000000000000", "-P", "1000000262147", "-t", "2"}, 1000000000000, 1000000262147},
  };
  for (const count_case &c : cases) {
    // A fresh directory for each case, so that no case can resume from or be refused because of
    // files of another.
    scratch_dir dir;
    process_result r = null_run(dir, c.args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    prime_tally expected = odd_primes_between(c.from, c.to);
    // The driver's tally and the application's are compared with the oracle separately, so a prime
    // lost or doubled between the two shows up as well.
    EXPECT_EQ(driver_tally(r), expected) << c.from;
    EXPECT_EQ(app_tally(r), expected) << c.from;
    EXPECT_NE(r.err.find("\nSieve complete: "), std::string::npos);
    EXPECT_NE(r.err.find("\nThread 0 completed"), std::string::npos);
    expect_no_files(dir);
  }
}

TEST(Runs, LoweredQmaxHandsOnEverySurvivor) {
  scratch_dir dir;
  process_result r = null_run(dir, {"-p", "1000000", "-P", "1100000", "-Q", "101", "-t", "3"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  prime_tally expected;
  // Survivors include composites whose factors all lie above the limit, such as 1005973 = 997 *
  // 1009, so the expected tally comes from the partial sieve and not from the prime oracle.
  partial_sieve_survivors(1000000, 1100000, 101, [&](uint64_t n) {
    expected.count++;
    expected.sum += n;
  });
  // Makes sure the case means something: if no composite survived, a driver ignoring -Q would pass
  // too.
  EXPECT_GT(expected.count, odd_primes_between(1000000, 1100000).count);
  EXPECT_EQ(driver_tally(r), expected);
}

TEST(Runs, WorkersWithoutWorkEndAtOnce) {
  scratch_dir dir;
  process_result r = null_run(dir, {"-p", "1000", "-P", "1e6", "-t", "2"}, {{"KESTREL_NULL_BATCH", "0"}});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.err.find("Thread 0 starting\n"), std::string::npos);
  EXPECT_EQ(r.err.find("completed"), std::string::npos) << r.err;
  // Nothing was processed, so the range reported done is the single number 1000, with an empty
  // tally. Such a run is incomplete but still exits with 0.
  EXPECT_NE(r.err.find("\nSieve incomplete: 1000 <= p < 1001\ncount=0,sum=0x0000000000000000\n"),
            std::string::npos)
      << r.err;
}

TEST(Runs, PausesForCheckpointsDoNotChangeTheResult) {
  scratch_dir dir;
  // The settings stretch the run so that the one-second checkpoint interval passes while it is
  // still working; a run that is over sooner would test no pause.
  const env_list slow = {{"KESTREL_NULL_BATCH", "100"}, {"KESTREL_NULL_DELAY_US", "3000"}};
  process_result r = null_run(dir, {"-p", "1e9", "-P", "1005000000", "-t", "3", "-c", "1"}, slow);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  prime_tally expected = odd_primes_between(1000000000, 1005000000);
  EXPECT_EQ(driver_tally(r), expected);
  EXPECT_EQ(app_tally(r), expected);
  // One flush for each of the 3 threads would make 3, so a larger number shows flushes beyond a
  // single one per thread.
  EXPECT_GT(app_flushes(r), 3u) << "no pause happened";
  expect_no_files(dir);
}

TEST(Runs, SignalStopsWithACheckpointAndTheNextRunResumes) {
  const env_list slow = {{"KESTREL_NULL_BATCH", "50"}, {"KESTREL_NULL_DELAY_US", "2000"}};
  // The same arguments serve the interrupted run and the resumed one. The slow environment goes
  // only to the first, so the second finishes quickly.
  const strings args = {"-p", "1e9", "-P", "1003000000", "-t", "2", "-c", "0", "-B", "16384"};
  const prime_tally whole = odd_primes_between(1000000000, 1003000000);
  for (int sig : {SIGINT, SIGTERM}) {
    scratch_dir dir;
    child_process child = null_start(dir, args, slow);
    // With -t 2 the workers are threads 0 and 1. The pause after this line lets some primes
    // through before the signal.
    ASSERT_TRUE(wait_for_stderr(child, "Thread 1 starting", 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child.pid, sig);
    process_result r = wait_process(child);
    // The process has to end by the signal itself, as its parent sees it, although it first stops
    // its threads and writes the checkpoint.
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_NE(r.err.find("\nThread 0 interrupted"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nSieve incomplete: 1000000000 <= p < "), std::string::npos) << r.err;
    ASSERT_TRUE(dir.exists("kecheck1e9.txt"));
    expect_sound_checkpoint(dir, "kecheck1e9.txt", 1000000000);
    checkpoint_line c;
    parse_checkpoint(dir.read("kecheck1e9.txt"), &c);
    // Both tallies must end exactly at the checkpoint's p. A prime handled beyond it would be
    // handled again on resuming, and one missing below it would never be handled.
    EXPECT_EQ(driver_tally(r), odd_primes_between(1000000000, c.p));
    EXPECT_EQ(app_tally(r), odd_primes_between(1000000000, c.p));

    process_result resumed = null_run(dir, args);
    EXPECT_EQ(resumed.exit_status, 0);
    EXPECT_NE(resumed.err.find("Resuming from checkpoint p=" + std::to_string(c.p) +
                               " in kecheck1e9.txt\n"),
              std::string::npos)
        << resumed.err;
    // The resumed run starts from the count and sum in the checkpoint, so its closing line covers
    // the whole range and not just the part it did itself.
    EXPECT_EQ(driver_tally(resumed), whole);
    expect_no_files(dir);
  }
}

TEST(Runs, KilledAtAnyMomentLeavesAUsableCheckpoint) {
  // Each checkpoint takes a while to write, so a kill can land inside it.
  const env_list slow = {{"KESTREL_NULL_BATCH", "50"},
                         {"KESTREL_NULL_DELAY_US", "1000"},
                         {"KESTREL_NULL_WRITE_US", "150000"}};
  const strings args = {"-p", "1e9", "-P", "1004000000", "-t", "2", "-c", "1", "-B", "16384"};
  // One directory for all rounds: each run goes on from whatever the killed one before it left
  // behind.
  scratch_dir dir;
  // A fixed seed gives the same delays each time. They lie between 300 and 1799 ms.
  std::mt19937 random(12345);
  for (int round = 0; round < 4; round++) {
    child_process child = null_start(dir, args, slow);
    if (round % 2 == 0) {
      // Right in the middle of rewriting an existing checkpoint.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The two names exist together only while a newer checkpoint is being written beside the old
      // one. Polling every 5 ms is fine enough to hit that, and the 10-second limit keeps the loop
      // from hanging if it never happens.
      while (!(dir.exists("kecheck1e9.txt") && dir.exists("kecheck1e9.txt.new")) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1500));
    }
    kill(child.pid, SIGKILL);
    process_result r = wait_process(child);
    EXPECT_EQ(r.signal, SIGKILL);
    // A kill may come before any checkpoint was written, and then there is nothing to check.
    if (dir.exists("kecheck1e9.txt")) expect_sound_checkpoint(dir, "kecheck1e9.txt", 1000000000);
    // This is the output of the current round, so it tells whether the checkpoint left by the
    // round before was accepted.
    EXPECT_EQ(r.err.find("Ignoring invalid checkpoint"), std::string::npos) << r.err;
  }
  ASSERT_TRUE(dir.exists("kecheck1e9.txt"));
  process_result last = null_run(dir, args);
  EXPECT_NE(last.err.find("Resuming from checkpoint p="), std::string::npos) << last.err;
  EXPECT_EQ(driver_tally(last), odd_primes_between(1000000000, 1004000000));
  // The completed run also has to clear away what the killed runs left, a half-written .new file
  // included.
  expect_no_files(dir);
}

struct checkpoint_case {
  const char *name;
  std::string file_name;
  std::string text;
  std::string message;  // expected on standard error ("" for none)
  uint64_t resumed_at;  // 0: starts at pmin
};

TEST(Runs, CheckpointFilesAreCheckedBeforeUse) {
  const uint64_t pmin = 1000000000, pmax = 1001000000, p = 1000500001;
  const prime_tally below = odd_primes_between(pmin, p), whole = odd_primes_between(pmin, pmax);
  const std::string ignored = "Ignoring invalid checkpoint in kecheck1e9.txt because ";
  std::string upper = checkpoint_text(pmin, p, below);
  // Only the hex digits are changed; the offset 6 skips "sum=0x" and keeps the x in lower case.
  // "checksum=0x" contains the same text, but the sum comes first in the line, so find stops at
  // the right one.
  for (size_t i = upper.find("sum=0x") + 6; upper[i] != ','; i++) upper[i] = toupper(upper[i]);
  for (size_t i = upper.find("checksum=0x") + 11; upper[i] != '\n'; i++) upper[i] = toupper(upper[i]);
  // checkpoint_text computes a matching checksum for each text, so the "other pmin" and "p at
  // pmin" cases are turned down for their values and not for the checksum. The short file's 40
  // characters end in the count field. The last case has the same pmin in another spelling, and
  // its file is not looked at.
  const checkpoint_case cases[] = {
      {"valid", "kecheck1e9.txt", checkpoint_text(pmin, p, below),
       "Resuming from checkpoint p=1000500001 in kecheck1e9.txt\n", p},
      {"upper-case hex", "kecheck1e9.txt", upper,
       "Resuming from checkpoint p=1000500001 in kecheck1e9.txt\n", p},
      {"fallback name", "kecheckpoint.txt", checkpoint_text(pmin, p, below),
       "Resuming from checkpoint p=1000500001 in kecheckpoint.txt\n", p},
      // Stopped between its final checkpoint and removing it: already done.
      {"p at pmax", "kecheck1e9.txt", checkpoint_text(pmin, pmax + 1, whole),
       "Resuming from checkpoint p=1001000001 in kecheck1e9.txt\n", pmax},
      {"checksum", "kecheck1e9.txt", checkpoint_text(pmin, p, below, 1),
       ignored + "the checksum failed.\n", 0},
      {"other pmin", "kecheck1e9.txt", checkpoint_text(pmin + 2, p, below),
       ignored + "it couldn't be read.\n", 0},
      {"p at pmin", "kecheck1e9.txt", checkpoint_text(pmin, pmin, {}),
       ignored + "it couldn't be read.\n", 0},
      {"application line", "kecheck1e9.txt", checkpoint_text(pmin, p, below, 0, "nmin=5\n"),
       "Failed to read checkpoint file data!\n" + ignored + "it couldn't be read.\n", 0},
      {"short file", "kecheck1e9.txt", checkpoint_text(pmin, p, below).substr(0, 40),
       ignored + "it couldn't be read.\n", 0},
      {"other name", "kecheck1000000000.txt", checkpoint_text(pmin, p, below), "", 0},
  };
  for (const checkpoint_case &c : cases) {
    scratch_dir dir;
    dir.write(c.file_name, c.text);
    process_result r = null_run(dir, {"-p", "1e9", "-P", "1001000000"});
    EXPECT_EQ(r.exit_status, 0) << c.name;
    size_t started = r.err.find("Sieve started: 1000000000 <= p < 1001000000\n");
    ASSERT_NE(started, std::string::npos) << r.err;
    // 44 is the length of the "Sieve started" line with its newline, so after begins with the next
    // line.
    std::string after = r.err.substr(started + 44);
    // rfind with position 0 tests for a prefix: the expected message must come directly before the
    // first thread starts, and with an empty message nothing may stand between.
    EXPECT_EQ(after.rfind(c.message + "Thread 0 starting\n", 0), 0u) << c.name << "\n" << r.err;
    EXPECT_EQ(driver_tally(r), whole) << c.name;
    // The driver's tally covers the whole range either way, but the application receives only what
    // this run sieves. That tells a used checkpoint from an ignored one; for "p at pmax" it
    // receives nothing.
    EXPECT_EQ(app_tally(r), odd_primes_between(c.resumed_at ? c.resumed_at : pmin, pmax)) << c.name;
    // The fixed fallback name is only ever read.
    EXPECT_EQ(dir.exists(c.file_name), c.file_name != "kecheck1e9.txt") << c.name;
  }
}

TEST(Runs, ResumesFromTheDocumentedExampleLine) {
  // Ties the literal numbers in the file below to the oracle. The upper end is exclusive, so the
  // prime 262147 is not among the 22999.
  EXPECT_EQ(odd_primes_between(3, 262147), (prime_tally{22999, 0xaaef6669}));
  scratch_dir dir;
  // The checksum worked out: 3 + 262147 + 22999 = 285149 = 0x459dd, and 0xaaef6669 + 0x459dd =
  // 0xaaf3c046.
  dir.write("kecheck3.txt",
            "pmin=3,p=262147,count=22999,sum=0x00000000aaef6669,checksum=0x00000000aaf3c046\n"
            "nmin=0,nmax=0,factor_count=0\n");
  process_result r = null_run(dir, {"-p", "3", "-P", "1e6"});
  EXPECT_NE(r.err.find("Resuming from checkpoint p=262147 in kecheck3.txt\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(driver_tally(r), odd_primes_between(3, 1000000));
}

// The nice value and scheduling policy of each thread of a process named
// as the sieving threads are (fields 19 and 41 of its stat line).
struct thread_priority {
  int nice, policy;
  bool operator==(const thread_priority &) const = default;
};

std::vector<thread_priority> sieving_priorities(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<thread_priority> found;
  DIR *dir = opendir(tasks.c_str());
  // A process that has no task directory gives an empty list, which a polling caller takes as "not
  // yet".
  if (dir == nullptr) return found;
  while (dirent *e = readdir(dir)) {
    const std::string task = tasks + "/" + e->d_name;
    // Skips the "." and ".." entries. The kernel ends the name in comm with a newline, so the
    // comparison includes it.
    if (e->d_name[0] == '.' || read_file(task + "/comm") != "sieve\n") continue;
    const std::string stat = read_file(task + "/stat");
    // The second field is the thread name in parentheses and may itself hold spaces or
    // parentheses, so the split starts after the last ") ".
    const size_t end = stat.rfind(") ");
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // The first word after the name is field 3, so field n is f[n - 3]: 19 is f[16] and 41 is
    // f[38]. The size check covers the larger index.
    if (f.size() > 38) found.push_back({std::stoi(f[16]), std::stoi(f[38])});
  }
  closedir(dir);
  return found;
}

// The sieving threads start before the workers, and run at the priority
// the workers take (-z), the idle class's policy too.
TEST(Runs, SievingThreadsRunAtTheWorkersPriority) {
  struct priority_case {
    const char *option;
    thread_priority expected;
  };
  // A nice value below the test's own cannot be taken.
  const int own = getpriority(PRIO_PROCESS, 0);
  // With the test itself at nice 0, "low" gives max(10, 0) = 10; started at nice 15, it expects
  // 15.
  const priority_case cases[] = {{"idle", {19, SCHED_IDLE}},
                                 {"low", {std::max(10, own), SCHED_OTHER}}};
  for (const priority_case &c : cases) {
    SCOPED_TRACE(c.option);
    scratch_dir dir;
    child_process child =
        null_start(dir, {"-p", "1e9", "-P", "1e12", "-z", c.option},
                   {{"KESTREL_NULL_BATCH", "50"}, {"KESTREL_NULL_DELAY_US", "2000"}});
    std::vector<thread_priority> seen;
    // Polling ends at the first look that finds a sieving thread, and seen keeps that look's
    // result. Were it empty, the loop below would check nothing, so the wait itself is checked.
    EXPECT_TRUE(wait_for_event(child, [&] {
      seen = sieving_priorities(child.pid);
      return !seen.empty();
    }));
    for (const thread_priority &t : seen) EXPECT_EQ(t, c.expected) << t.nice << ", " << t.policy;
    kill(child.pid, SIGINT);
    wait_process(child);
  }
}

// Stopped once its first checkpoint is on disk: a progress line due in the
// same second was printed before it (a pass reports, then checkpoints).
process_result stopped_after_first_checkpoint(const scratch_dir &dir, strings args) {
  // The upper limit of 1e12 is far out of reach at this pace, so the run ends by the signal and
  // not by finishing.
  args.insert(args.end(), {"-p", "1e9", "-P", "1e12", "-c", "1"});
  child_process child =
      null_start(dir, args, {{"KESTREL_NULL_BATCH", "50"}, {"KESTREL_NULL_DELAY_US", "2000"}});
  // A timeout is recorded as a failure without leaving the function, so the child is still stopped
  // and waited for.
  EXPECT_TRUE(wait_for_event(child, [&] { return dir.exists("kecheck1e9.txt"); }));
  kill(child.pid, SIGINT);
  return wait_process(child);
}

// The progress lines of a run's text: each begins a line (or follows the one
// before it) and ends in a newline, or under -q in a carriage return.
int progress_lines(const std::string &text, bool quiet) {
  // A line that matches: "p=1000000007, 1.2M p/sec, 2.00 CPU cores, 0.1% done. 0 factors,
  // 0.0/hour" followed by two spaces. The ETA part may be absent.
  const std::regex line(
      R"(p=\d+, \d+\.?\d*[MK]? p/sec, \d+\.\d\d CPU cores, \d+\.\d% done\. (ETA \d\d \w+ \d\d:\d\d, )?\d+ factors?, \d+\.\d/hour  )");
  int lines = 0;
  const char end = quiet ? '\r' : '\n';
  for (size_t at = 0; (at = text.find("p=", at)) != std::string::npos; at += 2) {
    // Skips a "p=" in the middle of other text. A carriage return counts as a line start because
    // quiet lines follow one another without newlines.
    if (at != 0 && text[at - 1] != '\n' && text[at - 1] != '\r') continue;
    const size_t next = text.find(end, at);
    if (next == std::string::npos) {
      ADD_FAILURE() << "unended: [" << text.substr(at) << "]";
      break;
    }
    // Runs up to the expected end character. A quiet line ended by a newline instead would carry
    // that newline into this text and fail the match.
    std::string one = text.substr(at, next - at);
    EXPECT_TRUE(std::regex_match(one, line)) << "[" << one << "]";
    lines++;
  }
  return lines;
}

// -r 0 means no progress lines at all (it used to mean a line on every
// pass of the main loop, hundreds a second).
TEST(Runs, ProgressLines) {
  for (bool quiet : {false, true}) {
    for (const char *interval : {"1", "0"}) {
      SCOPED_TRACE(std::string(quiet ? "quiet, " : "") + "-r " + interval);
      scratch_dir dir;
      strings args = {"-r", interval};
      if (quiet) args.push_back("-q");
      process_result r = stopped_after_first_checkpoint(dir, args);
      EXPECT_EQ(r.signal, SIGINT) << r.err;
      // Under -q the lines are on standard error, and none on standard output.
      const std::string &text = quiet ? r.err : r.out;
      const int lines = progress_lines(text, quiet);
      // Under -q standard output must stay free of progress lines at either interval; with -r 0 it
      // must be free of them whether quiet or not.
      if (quiet || interval[0] == '0') {
        EXPECT_EQ(r.out.find("p/sec"), std::string::npos) << r.out;
      }
      if (interval[0] == '0') {
        EXPECT_EQ(lines, 0) << text;
      } else {
        EXPECT_GT(lines, 0) << text;
      }
    }
  }
}

// Two runs in one directory with one pmin as typed share the checkpoint's
// name, whatever else differs: the second is refused while the first runs.
TEST(Runs, OneCheckpointNameServesOneRunAtATime) {
  const env_list slow = {{"KESTREL_NULL_BATCH", "50"}, {"KESTREL_NULL_DELAY_US", "2000"}};
  const strings endless = {"-p", "1e9", "-P", "1e12", "-c", "0"};
  // The upper limit and factors file differ from those of the first run, so the checkpoint name is
  // the only thing the two can clash over.
  const strings other = {"-p", "1e9", "-P", "1001000000", "-f", "other.txt"};
  const std::string in_use = "Checkpoint file `kecheck1e9.txt' is in use by another run\n";
  scratch_dir dir;
  child_process first = null_start(dir, endless, slow);
  // The second run may start only once the first is under way; started together, either of them
  // could be the one refused.
  ASSERT_TRUE(wait_for_stderr(first, "Thread 0 starting", 60));
  process_result second = null_run(dir, other);
  EXPECT_EQ(second.exit_status, 1) << second.err;
  EXPECT_NE(second.err.find(in_use), std::string::npos) << second.err;
  // The refusal has to come before any sieving begins.
  EXPECT_EQ(second.err.find("Sieve started"), std::string::npos) << second.err;
  // pmin typed otherwise: another name, not refused; it leaves nothing.
  process_result spelled = null_run(dir, {"-p", "1000000000", "-P", "1000100000"});
  EXPECT_EQ(spelled.exit_status, 0) << spelled.err;
  kill(first.pid, SIGINT);
  process_result stopped = wait_process(first);
  EXPECT_EQ(stopped.signal, SIGINT) << stopped.err;
  // Only the checkpoint may remain after the stop; the .lock file has to be gone.
  EXPECT_EQ(dir.list(), strings{"kecheck1e9.txt"}) << "the lock is let go with the run";
  expect_sound_checkpoint(dir, "kecheck1e9.txt", 1000000000);
  // The arguments refused above are now accepted, and completing the run also removes the
  // checkpoint that the first one left.
  second = null_run(dir, other);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  expect_no_files(dir);

  // A crash leaves the lock file, unlocked: the next run takes it over.
  first = null_start(dir, endless, slow);
  ASSERT_TRUE(wait_for_stderr(first, "Thread 0 starting", 60));
  kill(first.pid, SIGKILL);
  wait_process(first);
  // SIGKILL cannot be caught, so the run had no chance to remove its lock file. The existence of
  // the file alone must therefore not count as "in use".
  EXPECT_TRUE(dir.exists("kecheck1e9.txt.lock"));
  second = null_run(dir, other);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.err.find(in_use), std::string::npos) << second.err;
  expect_no_files(dir);
}

}  // namespace
