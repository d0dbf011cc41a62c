// The grid-client programs as tasks of the real BOINC client.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/boinc_client.h"
#include "tests/grid_runs.h"

namespace {

const rectangle plus = {"plus", false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                        200000000000ull, 64, 3000, 2, 1, {}, {}, 25};
// Long enough for the client to stop it after a checkpoint it has heard of.
const rectangle wide = {"wide", false, 1, 20000000000000000ull, 20000001800000000ull, 1,
                        200000000000ull, 64, 3000, 2, 1, {}, {}, 0};

client_task task_with(const char *program, strings args, const char *output) {
  client_task task;
  task.program = program;
  task.args = args;
  task.output = output;
  task.env = device_env;
  return task;
}

client_task task_of(const rectangle &r) {
  strings args = grid_options(r, {"-q"});
  args.erase(args.begin());
  return task_with(grid_program(r.twin), args, factors_file(r));
}

// The checkpoint is written and lines have been added since: a quit now
// leaves lines that the restarted task finds again.
bool past_checkpoint(const boinc_client &c, const rectangle &r) {
  long saved = checkpoint_factor_count(slot_file(c, checkpoint_file(r)));
  return saved >= 0 && line_count(slot_file(c, temp_factors_file(r))) > (size_t)saved;
}

// Waits until the client has heard of a checkpoint and the task has lines
// past its latest one, which come and go as checkpoints count them. True
// when that happened before the task ended.
bool checkpoint_heard_mid_range(const boinc_client &c, const rectangle &r) {
  if (!wait_until([&] { return client_saw_checkpoint(c) || result_finished(c); }, 120)) return false;
  bool past = false;
  wait_until([&] { return (past = past_checkpoint(c, r)) || result_finished(c); }, 120);
  return past;
}


void expect_result(const boinc_client &c, const rectangle &r,
                   const std::vector<std::string> &expected) {
  const std::string text = result_output(c);
  EXPECT_EQ(line_count(text), expected.size()) << "a line twice";
  EXPECT_EQ(sorted_lines(text), expected);
  EXPECT_EQ(result_exit_status(c), 0) << c.log;
  EXPECT_FALSE(std::ifstream(c.slot + "/" + temp_factors_file(r)).good());
  EXPECT_FALSE(std::ifstream(c.slot + "/" + checkpoint_file(r)).good());
}

// What the task's threads are doing.
std::string stuck_report(const boinc_client &c) {
  std::string report;
  for (pid_t pid : task_processes(c)) {
    const std::string gdb = "gdb -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>&1";
    if (FILE *pipe = popen(gdb.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, pipe)) report += line;
      pclose(pipe);
    }
  }
  return report;
}

class GridClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!client_installed()) GTEST_SKIP() << "the BOINC client is not installed";
  }
};

// The configuration file comes with the app version under its logical
// name; kmax is only given there.
TEST_F(GridClient, CompleteTaskEqualsTheReference) {
  client_task task = task_of(plus);
  for (size_t i = 0; i + 1 < task.args.size(); i++)
    if (task.args[i] == "-K") task.args.erase(task.args.begin() + i, task.args.begin() + i + 2);
  task.app_files = {{"keconfig.txt", "kmax 200000000000\n"}};
  boinc_client c;
  client_prepare(c, task);
  client_start(c);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  const std::vector<std::string> expected = reference(plus);
  EXPECT_GE(expected.size(), plus.min_factors);
  expect_result(c, plus, expected);
  EXPECT_NE(slot_file(c, "stderr.txt").find("called boinc_finish(0)"), std::string::npos);
}

// The terms of the lines, as a NewPGen file of the Proth search.
std::string newpgen_file(const std::vector<std::string> &lines) {
  std::string text = "1000:P:1:2:1\n", last;
  for (const std::string &line : lines) {
    unsigned long long p, k;
    unsigned n;
    if (sscanf(line.c_str(), "%llu | %llu*2^%u", &p, &k, &n) != 3) continue;
    const std::string term = std::to_string(k) + " " + std::to_string(n) + "\n";
    if (term != last) text += term;
    last = term;
  }
  return text;
}

// The input file is the work unit's, under its logical name; the file
// gives the k and n ranges. It lists the terms of the lines an
// uninterrupted run without it finds (the term bitmaps stay small).
TEST_F(GridClient, InputFileByLogicalName) {
  const rectangle narrow = {"narrow", false, 1, 3000000000000ull, 3000030000000ull, 1, 200000,
                            64, 2064, 2, 1, {}, {}, 3};
  const std::vector<std::string> expected = standalone_result(narrow);
  ASSERT_GE(expected.size(), narrow.min_factors);
  client_task task = task_with(KESTREL_CL_BOINC_PATH,
                               {"-p", std::to_string(narrow.pmin), "-P",
                                std::to_string(narrow.pmax), "-i", "terms.txt", "-q"},
                               "kefactors.txt");
  task.inputs = {{"terms.txt", newpgen_file(expected)}};
  boinc_client c;
  client_prepare(c, task);
  client_start(c);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  expect_result(c, narrow, expected);
  EXPECT_NE(slot_file(c, "stderr.txt").find("called boinc_finish(0)"), std::string::npos)
      << slot_file(c, "stderr.txt");
}

TEST_F(GridClient, RestartedClientResumesTheTask) {
  const std::vector<std::string> expected = standalone_result(wide);
  boinc_client c;
  client_prepare(c, task_of(wide));
  client_start(c);
  ASSERT_TRUE(checkpoint_heard_mid_range(c, wide))
      << "the task ended before the client could be stopped";
  // The client heard of the fraction done along with the checkpoint.
  const double done = active_task_field(c, "fraction_done");
  EXPECT_GT(done, 0);
  EXPECT_LT(done, 1);
  client_stop(c);
  EXPECT_FALSE(task_running(c));
  client_start(c);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  EXPECT_NE(slot_file(c, "stderr.txt").find("Resuming from checkpoint"), std::string::npos);
  expect_result(c, wide, expected);
}

// A task the client knows to have checkpointed is removed from memory on
// suspend and started again on resume.
TEST_F(GridClient, SuspendedTaskResumes) {
  const std::vector<std::string> expected = standalone_result(wide);
  boinc_client c;
  client_prepare(c, task_of(wide));
  client_start(c, false);
  ASSERT_TRUE(checkpoint_heard_mid_range(c, wide))
      << "the task ended before it could be suspended";
  ASSERT_TRUE(client_task_op(c, "suspend")) << c.log;
  EXPECT_TRUE(wait_until([&] { return !task_running(c); }, 60)) << stuck_report(c);
  ASSERT_TRUE(client_task_op(c, "resume")) << c.log;
  ASSERT_TRUE(client_wait_result(c)) << c.log;
  const std::string started = "ACTIVE_TASK::start(): forked process";
  EXPECT_NE(c.log.find(started, c.log.find(started) + 1), std::string::npos) << c.log;
  // The client keeps the task's standard error with the result.
  const std::string state = read_file(c.data + "/client_state.xml");
  EXPECT_NE(state.find("Resuming from checkpoint"), std::string::npos) << state << c.log;
  expect_result(c, wide, expected);
}

// A GPU app version is told which GPU to use. Here the client believes in
// a GPU that OpenCL does not list, so the program says so and chooses by -d.
TEST_F(GridClient, AssignedGpuMissingFallsBackToDeviceOption) {
  client_task task = task_of(plus);
  task.gpu = "NVIDIA";
  boinc_client c;
  client_prepare(c, task);
  client_start(c);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  EXPECT_NE(slot_file(c, "init_data.xml").find("<gpu_type>NVIDIA</gpu_type>"), std::string::npos);
  EXPECT_NE(slot_file(c, "stderr.txt").find("The client assigned NVIDIA GPU 0"), std::string::npos)
      << slot_file(c, "stderr.txt");
  expect_result(c, plus, reference(plus));
}

// Only the low 8 bits of the status reach the client.
TEST_F(GridClient, ClientSeesTheFailureStatus) {
  boinc_client c;
  client_prepare(c, task_with(KESTREL_CL_BOINC_PATH, {"-p", "1e12", "-k", "1", "-K", "1e12", "-N", "100"},
                             "kefactors.txt"));
  client_start(c);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  EXPECT_EQ(result_exit_status(c), -178 & 0xff) << c.log;
  EXPECT_NE(slot_file(c, "stderr.txt").find("kmax < pmin is required"), std::string::npos);
}

}  // namespace
