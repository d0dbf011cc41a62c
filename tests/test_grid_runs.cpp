// The grid-client programs without a client: the BOINC library then runs
// in standalone mode, resolves every logical name to itself and sends the
// program's standard error to stderr.txt.
#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>
#include <signal.h>

#include "tests/grid_runs.h"

namespace {

const rectangle plus = {"plus", false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                        200000000000ull, 64, 3000, 2, 1, {}, {}, 25};
const rectangle twin = {"twin", true, 1, 20000000000000000ull, 20000000002000000ull, 1,
                        200000000000ull, 65, 3000, 6, 3, {}, {}, 25};
// Long enough to outlast its first one-second checkpoint on a fast machine
// (the device's two threads bound its speed, whatever the processors):
// checked against the standalone program.
const rectangle wide = {"wide", false, 1, 20000000000000000ull, 20000004800000000ull, 1,
                        200000000000ull, 64, 3000, 2, 1, {}, {}, 0};

// The library asks for a checkpoint every period seconds.
void checkpoint_every(const scratch_dir &dir, int period) {
  dir.write("init_data.xml", "<app_init_data>\n<checkpoint_period>" + std::to_string(period) +
                                 "</checkpoint_period>\n<shm_key>-1</shm_key>\n</app_init_data>\n");
}

child_process start_grid(const rectangle &r, const scratch_dir &dir, strings more = {}) {
  return start_process(grid_program(r.twin), grid_options(r, more), dir, device_env);
}

process_result run_grid(const rectangle &r, const scratch_dir &dir, strings more = {}) {
  return wait_process(start_grid(r, dir, more));
}

// The library's log: standard error from its start-up on.
std::string library_log(const scratch_dir &dir) { return dir.read("stderr.txt"); }

void expect_complete(const scratch_dir &dir, const rectangle &r, const process_result &result,
                     const std::vector<std::string> &expected) {
  ASSERT_EQ(result.exit_status, 0) << result.err << library_log(dir);
  const std::string text = dir.read(factors_file(r));
  EXPECT_EQ(line_count(text), expected.size()) << "a line twice";
  EXPECT_EQ(sorted_lines(text), expected);
  EXPECT_FALSE(dir.exists(temp_factors_file(r)));
  EXPECT_FALSE(dir.exists(checkpoint_file(r)));
  EXPECT_NE(library_log(dir).find("called boinc_finish(0)"), std::string::npos);
}

// The intervals are accepted and mean nothing here: the client decides.
TEST(GridStandalone, CompleteRangeEqualsTheReference) {
  for (const rectangle &r : {plus, twin}) {
    scratch_dir dir;
    process_result result = run_grid(r, dir, {"-c", "0", "-r", "100"});
    const std::vector<std::string> expected = reference(r);
    EXPECT_GE(expected.size(), r.min_factors);
    expect_complete(dir, r, result, expected);
    EXPECT_NE(result.out.find("Found " + std::to_string(expected.size()) + " factors\n"),
              std::string::npos);
    EXPECT_EQ(library_log(dir).find("Computation Error"), std::string::npos);
  }
}

// A device that fails its self-test gives the task back through a
// temporary exit with the reason: no finish call, no result.
TEST(GridStandalone, AMiscomputingDeviceGivesTheTaskBack) {
  rectangle r = plus;
  r.pmax = r.pmin + 100000;
  r.nmax = 400;
  scratch_dir dir;
  dir.write("oclgrind.icd", "/usr/lib/oclgrind/liboclgrind-rt-icd.so\n");
  process_result result = wait_process(start_process(
      grid_program(false), grid_options(r), dir, {{"OCL_ICD_VENDORS", dir.path}}));
  ASSERT_TRUE(dir.exists("boinc_temporary_exit")) << library_log(dir);
  EXPECT_NE(dir.read("boinc_temporary_exit").find("the device fails its self-test"),
            std::string::npos);
  const std::string log = library_log(dir);
  EXPECT_NE(log.find("Error: device 0 fails its self-test: "), std::string::npos) << log;
  EXPECT_NE(log.find("the task is given back to the client"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sieve started"), std::string::npos) << log;
  EXPECT_EQ(log.find("called boinc_finish"), std::string::npos) << log;
  EXPECT_FALSE(dir.exists(factors_file(r)));
  EXPECT_EQ(result.signal, 0);
}

TEST(GridStandalone, EmptyResultSaysNoFactors) {
  rectangle none = plus;
  none.kmax = 9;
  none.nmax = 100;
  ASSERT_TRUE(reference(none).empty());
  scratch_dir dir;
  process_result result = run_grid(none, dir, {"-f", "result.txt", "-z", "idle"});
  ASSERT_EQ(result.exit_status, 0) << library_log(dir);
  EXPECT_EQ(dir.read("result.txt"), "no factors\n");
  EXPECT_FALSE(dir.exists(temp_factors_file(none)));
}

// SIGINT stops after the chunk in hand: the last checkpoint covers every
// line written, the temporary file keeps its name, and a second start goes
// on from there to the same file as an uninterrupted run.
TEST(GridStandalone, InterruptedRunResumesToTheSameFile) {
  const std::vector<std::string> expected = standalone_result(wide);
  ASSERT_FALSE(HasFailure());
  scratch_dir dir;
  checkpoint_every(dir, 1);
  child_process child = start_grid(wide, dir, {"-q"});
  ASSERT_TRUE(wait_for_event(child, [&] { return dir.exists(checkpoint_file(wide)); }));
  kill(child.pid, SIGINT);
  process_result stopped = wait_process(child);
  ASSERT_EQ(stopped.signal, SIGINT) << library_log(dir);
  EXPECT_NE(library_log(dir).find("Thread 0 interrupted"), std::string::npos);
  EXPECT_TRUE(dir.exists(temp_factors_file(wide)));
  EXPECT_FALSE(dir.exists(factors_file(wide)));
  EXPECT_EQ(checkpoint_factor_count(dir.read(checkpoint_file(wide))),
            (long)line_count(dir.read(temp_factors_file(wide))));
  process_result resumed = run_grid(wide, dir, {"-q"});
  EXPECT_NE(library_log(dir).find("Resuming from checkpoint"), std::string::npos);
  expect_complete(dir, wide, resumed, expected);
}

// The library ends a task on the client's quit request without warning:
// the lines written since the last checkpoint are found again on resume
// and must not be written twice. Wherever the kill falls, the file is then
// given a few of the redone range's lines, as a task ended between two
// checkpoints leaves it.
TEST(GridStandalone, KilledRunWritesRedoneLinesOnce) {
  const std::vector<std::string> expected = standalone_result(wide);
  ASSERT_FALSE(HasFailure());
  scratch_dir dir;
  checkpoint_every(dir, 1);
  child_process child = start_grid(wide, dir, {"-q"});
  auto checkpointed = [&] { return checkpoint_factor_count(dir.read(checkpoint_file(wide))) >= 0; };
  ASSERT_TRUE(wait_for_event(child, checkpointed)) << "the range ended before its first checkpoint";
  kill(child.pid, SIGKILL);
  ASSERT_EQ(wait_process(child).signal, SIGKILL);
  const uint64_t resume_p = checkpoint_p(dir.read(checkpoint_file(wide)));
  ASSERT_GT(resume_p, 0u);
  std::string text = dir.read(temp_factors_file(wide));
  std::unordered_set<std::string> written;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    written.insert(text.substr(at, end - at));
  int redone = 0;
  for (const std::string &line : expected)
    if (redone < 5 && strtoull(line.c_str(), nullptr, 10) >= resume_p && !written.count(line)) {
      text += line + "\n";
      redone++;
    }
  ASSERT_GT(redone, 0) << "no factor lies past the checkpoint";
  dir.write(temp_factors_file(wide), text);
  process_result resumed = run_grid(wide, dir, {"-q"});
  expect_complete(dir, wide, resumed, expected);
}

TEST(GridStandalone, BadCheckpointIsIgnored) {
  scratch_dir dir;
  dir.write(checkpoint_file(plus), "pmin=1,p=2\n");
  process_result result = run_grid(plus, dir);
  EXPECT_NE(library_log(dir).find("Ignoring invalid checkpoint"), std::string::npos);
  expect_complete(dir, plus, result, reference(plus));
}

struct grid_refusal {
  strings args;
  const char *config;  // keconfig.txt, or none
  int status;  // given to the finish call; the process keeps its low 8 bits
  const char *message;
  bool library_started;  // the message is in stderr.txt
};

// Each ends through the finish call once the library has started, with the
// status of the standalone programs.
TEST(GridStandalone, RefusalsEndThroughTheFinishCall) {
  const strings range = {"-p", "1e12", "-P", "1000000100000", "-k", "1", "-K", "100"};
  auto with_range = [&](strings more) {
    strings args = range;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const grid_refusal cases[] = {
      {with_range({"-t", "2"}), nullptr, 1, "invalid option", false},
      {with_range({"--nthreads=2"}), nullptr, 1, "unrecognized option", false},
      {range, "nthreads 2\n", 1, "keconfig.txt:1: unrecognised option `nthreads'\n", false},
      // A work unit has no stop rule.
      {with_range({"--stop-rate=60"}), nullptr, 1, "unrecognized option", false},
      {range, "stop-rate 60\n", 1, "keconfig.txt:1: unrecognised option `stop-rate'\n", false},
      {with_range({"-z", "20"}), nullptr, 1, "out of range argument -z 20\n", false},
      {{"-p", "5", "-P", "4"}, nullptr, 1, "pmax must be greater than pmin\n", true},
      {{"-p", "1e12", "-k", "1", "-K", "1e12", "-N", "100"}, nullptr, -178, "kmax < pmin is required\n", true},
      {with_range({"-i", "terms.txt"}), nullptr, -108, "terms.txt: No such file", true},
      {with_range({"-i", "bad.txt"}), nullptr, -140, "Invalid header in input file `bad.txt'", true},
  };
  // A task's files from an earlier start stay as they were.
  const std::string earlier_factors = "1000000000039 | 1*2^64+1\n", earlier_checkpoint = "pmin=\n";
  for (const grid_refusal &c : cases) {
    scratch_dir dir;
    if (c.config != nullptr) dir.write("keconfig.txt", c.config);
    dir.write("bad.txt", "garbage\n");
    dir.write("kefactors.txt.0", earlier_factors);
    dir.write("kecheck1e12.txt", earlier_checkpoint);
    strings args = c.args;
    args.insert(args.begin(), "kestrel-cl-boinc");
    process_result r = run_process(KESTREL_CL_BOINC_PATH, args, dir, device_env);
    EXPECT_EQ(r.exit_status, c.status & 0xff) << c.message;
    const std::string log = c.library_started ? library_log(dir) : r.err;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    if (c.library_started) {
      EXPECT_NE(log.find("called boinc_finish(" + std::to_string(c.status) + ")"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(dir.read("kefactors.txt.0"), earlier_factors);
    EXPECT_EQ(dir.read("kecheck1e12.txt"), earlier_checkpoint);
    EXPECT_FALSE(dir.exists("kefactors.txt"));
  }
}

// A work unit's command line has no use for the help: it is an option
// error, whose status ends the task.
TEST(GridStandalone, HelpLacksThreads) {
  scratch_dir dir;
  process_result r = run_process(KESTREL_CL_BOINC_PATH, {"kestrel-cl-boinc", "-h"}, dir);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("-h is not an option of a task"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("called boinc_finish(1)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("-z --priority=N"), std::string::npos);
  EXPECT_EQ(r.out.find("--nthreads"), std::string::npos);
  EXPECT_EQ(r.out.find("--stop-rate"), std::string::npos);
}

}  // namespace
