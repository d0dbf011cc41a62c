// The grid-client programs as tasks of the real BOINC client.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "tests/boinc_client.h"
#include "tests/grid_runs.h"

namespace {

const rectangle plus = {"plus", false, 1, 20000000000000000ull, 20000000001000000ull, 1,
                        200000000000ull, 64, 3000, 2, 1, {}, {}, 25};
const rectangle twins = {"twins", true, 1, 20000000000000000ull, 20000000001000000ull, 1,
                         200000000000ull, 64, 3000, 2, 1, {}, {}, 0};
// Sieves for a few seconds.
const rectangle medium = {"medium", false, 1, 20000000000000000ull, 20000000400000000ull, 1,
                          200000000000ull, 64, 3000, 2, 1, {}, {}, 0};
// Most of its work on the device: n takes many values.
const rectangle deep = {"deep", false, 1, 20000000000000000ull, 20000000100000000ull, 1,
                        200000000000ull, 64, 24000, 2, 1, {}, {}, 0};
// Long enough for the client to stop it after a checkpoint it has heard of:
// one sieving thread (the allotment) takes seconds more than the client's
// quit takes to arrive, on any number of processors.
const rectangle wide = {"wide", false, 1, 20000000000000000ull, 20000005400000000ull, 1,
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
  // The final checkpoint is left to the client's slot cleaning.
  const std::string checkpoint = slot_file(c, checkpoint_file(r));
  if (!checkpoint.empty()) {
    EXPECT_GE(checkpoint_p(checkpoint), r.pmax) << checkpoint;
  }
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
  task.app_messages = true;
  boinc_client c;
  client_prepare(c, task);
  client_start(c);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  const std::vector<std::string> expected = reference(plus);
  EXPECT_GE(expected.size(), plus.min_factors);
  expect_result(c, plus, expected);
  EXPECT_NE(slot_file(c, "stderr.txt").find("called boinc_finish(0)"), std::string::npos);
  // The last status the client heard of says the task is done.
  const size_t last = c.log.rfind("<fraction_done>");
  ASSERT_NE(last, std::string::npos) << c.log;
  EXPECT_EQ(atof(c.log.c_str() + last + strlen("<fraction_done>")), 1.0) << c.log.substr(last);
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
  EXPECT_NE(slot_file(c, "stderr.txt").find("Resuming from checkpoint"), std::string::npos)
      << slot_file(c, "stderr.txt");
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
// a GPU that OpenCL does not list: the task gives it back with a temporary
// exit, computes nothing, and the client keeps the task for later.
TEST_F(GridClient, AssignedGpuMissingIsGivenBack) {
  client_task task = task_of(plus);
  task.gpu = "NVIDIA";
  boinc_client c;
  client_prepare(c, task);
  client_start(c, false);
  ASSERT_TRUE(wait_client_log(c, "from handle_temporary_exit")) << client_log(c);
  client_stop(c);
  EXPECT_NE(c.log.find("postponed for 300 seconds: The client assigned NVIDIA GPU 0"), std::string::npos);
  EXPECT_NE(slot_file(c, "init_data.xml").find("<gpu_type>NVIDIA</gpu_type>"), std::string::npos);
  EXPECT_NE(slot_file(c, "stderr.txt").find("The client assigned NVIDIA GPU 0, which OpenCL does not list"),
            std::string::npos)
      << slot_file(c, "stderr.txt");
  EXPECT_EQ(slot_file(c, "stderr.txt").find("Detected"), std::string::npos) << "another device was used";
  EXPECT_EQ(slot_file(c, temp_factors_file(plus)), "");
  EXPECT_FALSE(result_finished(c));
  EXPECT_EQ(result_output(c), "");
}

// Only the low 8 bits of the status reach the client. The help is an option
// error there: the task fails at its first start, rather than end without
// its result and be started again and again.
TEST_F(GridClient, ClientSeesTheFailureStatus) {
  struct failure {
    strings args;
    int status;
    const char *message;
  };
  const failure cases[] = {
      {{"-p", "1e12", "-k", "1", "-K", "1e12", "-N", "100"}, -178, "kmax < pmin is required"},
      {{"-h"}, 1, "-h is not an option of a task"},
  };
  for (const failure &f : cases) {
    SCOPED_TRACE(f.message);
    boinc_client c;
    client_prepare(c, task_with(KESTREL_CL_BOINC_PATH, f.args, "kefactors.txt"));
    client_start(c, false);
    ASSERT_TRUE(client_wait_result(c)) << c.log;
    EXPECT_EQ(result_exit_status(c), f.status & 0xff) << c.log;
    const std::string started = "ACTIVE_TASK::start(): forked process";
    EXPECT_EQ(c.log.find(started, c.log.find(started) + 1), std::string::npos) << c.log;
    const std::string state = read_file(c.data + "/client_state.xml");
    EXPECT_NE(state.find(f.message), std::string::npos) << state;
    EXPECT_NE(state.find("called boinc_finish(" + std::to_string(f.status) + ")"), std::string::npos)
        << state;
    EXPECT_EQ(result_output(c), "");
  }
}

// A project that links the slot's files with symbolic links: the result
// reaches the project's file through the link.
TEST_F(GridClient, SymlinkedProjectDeliversTheFile) {
  client_task task = task_of(plus);
  task.symlinks = true;
  boinc_client c;
  client_prepare(c, task);
  client_start(c);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  EXPECT_EQ(c.log.find("absent"), std::string::npos) << c.log;
  expect_result(c, plus, reference(plus));
}

// The client's slots on a file system of their own: a tmpfs mounted for
// the test's life, where the test may mount one.
struct slots_apart {
  std::string dir;
  bool mounted = false;
  explicit slots_apart(const std::string &slots) : dir(slots) {
    std::filesystem::create_directories(dir);
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~slots_apart() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
};

bool same_file_system(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Slots on another file system than the project's files, as on a
// volunteer's RAM disk: the factors file cannot be renamed onto the
// result's file, and is delivered whole all the same. Where no tmpfs can
// be mounted, the program's renames of it fail as across file systems.
TEST_F(GridClient, SlotsOnAnotherFileSystemDeliverTheFile) {
  boinc_client c;
  client_prepare(c, task_of(plus));
  slots_apart slots(c.data + "/slots");
  if (slots.mounted) {
    ASSERT_FALSE(same_file_system(slots.dir, c.project));
  } else {
    c.env.push_back({"LD_PRELOAD", KILL_AT_MOVE_PATH});
    c.env.push_back({"KESTREL_MOVE_EXDEV", "1"});
  }
  client_start(c);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  EXPECT_EQ(slot_file(c, "stderr.txt").find("Couldn't move"), std::string::npos)
      << slot_file(c, "stderr.txt");
  expect_result(c, plus, reference(plus));
  // Nothing is left beside the result's file.
  for (const auto &entry : std::filesystem::directory_iterator(c.project))
    EXPECT_FALSE(entry.path().string().ends_with(".0")) << entry.path();
}

// Threads of a process named as the grid program names its sieving threads.
size_t sieving_threads(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  size_t count = 0;
  if (DIR *dir = opendir(tasks.c_str())) {
    while (dirent *e = readdir(dir))
      if (e->d_name[0] != '.' && read_file(tasks + "/" + e->d_name + "/comm") == "sieve\n") count++;
    closedir(dir);
  }
  return count;
}

// Processor and wall seconds of a process so far, from /proc; false when
// it is gone.
bool process_times(pid_t pid, double *cpu, double *wall) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(") ");
  if (end == std::string::npos) return false;
  std::istringstream fields(stat.substr(end + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() < 20) return false;
  // Fields 14, 15 and 22 of the line; the list starts at field 3.
  const double tick = (double)sysconf(_SC_CLK_TCK);
  *cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
  *wall = std::stod(read_file("/proc/uptime")) - std::stod(f[19]) / tick;
  return true;
}

// A task that the client counts as one processor sieves on one thread, on
// any number of processors, and the OpenCL runtime of the processor device
// keeps to that processor too: from the start to the end of the search, the
// task's processor time stays near its wall time.
TEST_F(GridClient, OneProcessorAllottedSievesOnOneThread) {
  client_task task = task_of(deep);
  task.ncpus = 1;
  // PoCL as a volunteer's machine has it: a thread per processor.
  task.env.clear();
  unsetenv("POCL_MAX_PTHREAD_COUNT");
  unsetenv("POCL_CPU_MAX_CU_COUNT");
  boinc_client c;
  client_prepare(c, task);
  client_start(c);
  size_t most = 0;
  double cpu = -1, wall = -1;
  wait_until([&] {
    const std::vector<pid_t> pids = task_processes(c);
    for (pid_t pid : pids) most = std::max(most, sieving_threads(pid));
    if (cpu < 0 && pids.size() == 1 &&
        slot_file(c, "stderr.txt").find("Thread 0 completed") != std::string::npos &&
        !process_times(pids[0], &cpu, &wall))
      cpu = -1;
    return child_ended(c.client);
  }, 180);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  EXPECT_NE(slot_file(c, "init_data.xml").find("<ncpus>1.0"), std::string::npos);
  EXPECT_EQ(most, 1u);
  ASSERT_GT(cpu, 0) << "the end of the search was not seen";
  // The sieving thread, the worker and the device's one thread take turns
  // at the one processor: about 0.9 here (the three side by side gave 1.25,
  // a thread per processor 6.5).
  EXPECT_LE(cpu, 1.2 * wall) << "processor " << cpu << " s, wall " << wall << " s";
  expect_result(c, deep, standalone_result(deep));
}

// The task's program is past the library's start-up.
bool started_sieving(const boinc_client &c) {
  return slot_file(c, "stderr.txt").find("Thread 0 starting") != std::string::npos;
}

// A process that ended but was not reaped yet counts as ended.
bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The client is killed while the task runs; the first instance is held
// stopped, with the slot's lock, and the next client starts a second one,
// which waits for the lock. False when that did not happen.
bool second_instance_waiting(boinc_client &c, pid_t *first, pid_t *waiting) {
  client_prepare(c, task_of(plus));
  client_start(c, false);
  if (!wait_until([&] { return started_sieving(c); }, 60)) return false;
  *first = task_processes(c)[0];
  kill(*first, SIGSTOP);
  client_kill(c);
  client_start(c, false);
  *waiting = 0;
  return wait_until([&] {
    for (pid_t pid : task_processes(c))
      if (pid != *first) *waiting = pid;
    return *waiting != 0;
  }, 60);
}

// The second client is killed too: the waiting instance ends at once and
// writes nothing. The first one is then killed, and a third client
// completes the task from its checkpoint.
TEST_F(GridClient, InstanceWaitingForTheSlotEndsWithItsClient) {
  boinc_client c;
  pid_t first, waiting;
  ASSERT_TRUE(second_instance_waiting(c, &first, &waiting)) << client_log(c);
  client_kill(c);
  EXPECT_TRUE(wait_until([&] { return !alive(waiting); }, 10)) << stuck_report(c);
  kill(first, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !task_running(c); }, 60));
  EXPECT_NE(slot_file(c, "stderr.txt").find("client that started this task is gone"),
            std::string::npos)
      << slot_file(c, "stderr.txt");
  EXPECT_FALSE(std::ifstream(c.slot + "/boinc_finish_called").good());
  client_start(c);
  ASSERT_TRUE(client_wait_end(c)) << c.log;
  expect_result(c, plus, reference(plus));
}

// Takes the client's abort message from the slot's shared memory, as the
// library of another instance would: it clears the byte before the text.
// False while there is no such message unread.
bool take_abort_message(const boinc_client &c) {
  const std::string path = c.slot + "/boinc_mmap_file";
  const std::string memory = read_file(path);
  const size_t at = memory.find("<abort/>");
  if (at == std::string::npos || at == 0 || memory[at - 1] == 0) return false;
  const int fd = open(path.c_str(), O_WRONLY);
  const char taken = 0;
  const bool written = fd >= 0 && pwrite(fd, &taken, 1, (off_t)(at - 1)) == 1;
  if (fd >= 0) close(fd);
  return written;
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// The task is aborted while its second instance waits for the lock: that
// instance ends within seconds, computes nothing, and nothing is delivered.
// The abort message may be left for it, or taken by the first instance
// (here the test takes it, then ends the first instance): the waiting one
// then learns of the abort from the client's state file.
TEST_F(GridClient, AbortWhileWaitingForTheSlotEndsTheTask) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "message taken by the first instance" : "message left");
    boinc_client c;
    pid_t first, waiting;
    ASSERT_TRUE(second_instance_waiting(c, &first, &waiting)) << client_log(c);
    if (taken) kill(waiting, SIGSTOP);
    ASSERT_TRUE(client_task_op(c, "abort")) << client_log(c);
    if (taken) {
      ASSERT_TRUE(wait_until([&] { return take_abort_message(c); }, 30)) << client_log(c);
      ASSERT_TRUE(wait_until([&] { return result_field(c, "state") == 6; }, 30)) << client_log(c);
      kill(first, SIGKILL);
      ASSERT_TRUE(wait_until([&] { return !alive(first); }, 30));
      kill(waiting, SIGCONT);
    }
    EXPECT_TRUE(wait_until([&] { return !alive(waiting); }, 10)) << stuck_report(c);
    kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !task_running(c); }, 60));
    const std::string log = slot_file(c, "stderr.txt");
    client_stop(c);
    EXPECT_EQ(c.log.find("timed out"), std::string::npos) << c.log;
    EXPECT_NE(c.log.find("result state=ABORTED"), std::string::npos) << c.log;
    EXPECT_EQ(result_output(c), "");
    // Only the first instance searched.
    EXPECT_EQ(occurrences(log, "Thread 0 starting"), 1u) << log;
    if (taken) {
      EXPECT_NE(log.find("The client aborted this task"), std::string::npos) << log;
    }
  }
}

// Whether every thread of the process sleeps: the library holds a suspended
// task by catching each thread in its timer signal's handler, one signal
// at a time, and a thread not yet caught would still see a later abort.
bool held_suspended(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  size_t sleeping = 0, all = 0;
  if (DIR *dir = opendir(tasks.c_str())) {
    while (dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      all++;
      // hrtimer_nanosleep or do_nanosleep, as the kernel names it.
      const std::string wchan = read_file(tasks + "/" + e->d_name + "/wchan");
      if (wchan.ends_with("nanosleep")) sleeping++;
    }
    closedir(dir);
  }
  return all > 0 && sleeping == all;
}

// An abort, or the client's own end, while the task is suspended in memory
// ends the task within seconds.
TEST_F(GridClient, AbortOrQuitWhileSuspendedInMemoryEndsTheTask) {
  for (const bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort" : "quit");
    client_task task = task_of(wide);
    task.leave_in_memory = true;
    boinc_client c;
    client_prepare(c, task);
    client_start(c, false);
    ASSERT_TRUE(wait_until([&] { return started_sieving(c) || result_finished(c); }, 120));
    ASSERT_FALSE(result_finished(c)) << "the task ended before it could be suspended";
    const pid_t pid = task_processes(c)[0];
    ASSERT_TRUE(client_task_op(c, "suspend")) << c.log;
    ASSERT_TRUE(wait_until([&] { return held_suspended(pid) || !alive(pid); }, 60)) << stuck_report(c);
    if (abort) {
      ASSERT_TRUE(client_task_op(c, "abort")) << c.log;
    } else {
      kill(c.client.pid, SIGTERM);
    }
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 10)) << stuck_report(c);
    client_stop(c);
    EXPECT_EQ(c.log.find("timed out"), std::string::npos) << c.log;
    if (abort) {
      EXPECT_NE(c.log.find("result state=ABORTED"), std::string::npos) << c.log;
    }
    EXPECT_EQ(result_output(c), "");
  }
}

// The "p=" of the last resume line in text; 0 when there is none.
uint64_t resumed_at(const std::string &text) {
  const size_t at = text.rfind("Resuming from checkpoint p=");
  if (at == std::string::npos) return 0;
  return strtoull(text.c_str() + at + strlen("Resuming from checkpoint p="), nullptr, 10);
}

// The program is killed just before or just after it moves its factors
// file onto the result's name, after its final checkpoint and before the
// finish call: the client starts it again, it resumes at the end of the
// range and delivers the file without sieving again. The client heard of
// the fraction 1.0 before the move.
TEST_F(GridClient, KillAroundTheLastMoveResumesAtTheEnd) {
  const std::vector<std::string> expected = reference(plus);
  for (const char *when : {"before", "after"}) {
    SCOPED_TRACE(when);
    boinc_client c;
    client_task task = task_of(plus);
    const std::string mark = c.root.file("killed");
    task.env.push_back({"LD_PRELOAD", KILL_AT_MOVE_PATH});
    task.env.push_back({"KESTREL_KILL_AT_MOVE", std::string(when) + ":" + mark});
    task.app_messages = true;
    client_prepare(c, task);
    client_start(c, false);
    ASSERT_TRUE(client_wait_result(c)) << c.log;
    EXPECT_TRUE(std::ifstream(mark).good()) << "the program was not killed";
    // The client keeps the task's standard error with the result.
    const std::string state = read_file(c.data + "/client_state.xml");
    EXPECT_GE(resumed_at(state), plus.pmax) << state;
    expect_result(c, plus, expected);
    // The killed instance had reported the end before its move.
    const std::string first_run = c.log.substr(0, c.log.find("process got signal 9"));
    const size_t last = first_run.rfind("<fraction_done>");
    ASSERT_NE(last, std::string::npos) << first_run;
    EXPECT_EQ(atof(first_run.c_str() + last + strlen("<fraction_done>")), 1.0) << first_run;
  }
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// A task of r under the example app_info.xml, its plan class renamed to
// plan_class, with a fake GPU of the example's type.
client_task app_info_task(const rectangle &r, const std::string &plan_class) {
  client_task task = task_of(r);
  task.app = r.twin ? "merlin" : "kestrel";
  task.app_info = replaced(read_file(APP_INFO_EXAMPLE), "opencl_ati_101", plan_class);
  task.app_info_files = {{"kestrel-cl-boinc", KESTREL_CL_BOINC_PATH},
                         {"merlin-cl-boinc", MERLIN_CL_BOINC_PATH}};
  task.gpu = "ATI";
  task.plan_class = plan_class;
  return task;
}

// The example app_info.xml, as a volunteer copies it: the client takes both
// programs' GPU versions from it, and their OpenCL plan class keeps them off
// a GPU without OpenCL, such as the fake one here.
TEST_F(GridClient, AppInfoExampleNeedsOpenclGpu) {
  boinc_client c;
  client_prepare(c, app_info_task(plus, "opencl_ati_101"));
  client_start(c, false);
  ASSERT_TRUE(wait_client_log(c, "Missing coprocessor for task kestrel_wu_0")) << client_log(c);
  client_stop(c);
  EXPECT_NE(c.log.find("Found app_info.xml; using anonymous platform"), std::string::npos) << c.log;
  const std::string needs = "App version needs OpenCL but GPU doesn't support it";
  EXPECT_NE(c.log.find(needs, c.log.find(needs) + 1), std::string::npos) << c.log;
  EXPECT_EQ(c.log.find("forked process"), std::string::npos) << c.log;
}

// With a plan class that asks for no GPU library, the fake GPU is assigned: each
// program starts with the example's GPU and processor share, and gives the
// GPU back, as OpenCL lacks it.
TEST_F(GridClient, AppInfoExampleStartsBothPrograms) {
  for (const rectangle *r : {&plus, &twins}) {
    SCOPED_TRACE(r->name);
    boinc_client c;
    client_prepare(c, app_info_task(*r, "plain"));
    client_start(c, false);
    ASSERT_TRUE(wait_client_log(c, "from handle_temporary_exit")) << client_log(c);
    client_stop(c);
    const std::string init = slot_file(c, "init_data.xml");
    EXPECT_NE(init.find(std::string("<app_name>") + (r->twin ? "merlin" : "kestrel")), std::string::npos)
        << init;
    EXPECT_NE(init.find("<gpu_type>ATI</gpu_type>"), std::string::npos) << init;
    EXPECT_NE(init.find("<ncpus>1.0"), std::string::npos) << init;
    EXPECT_NE(slot_file(c, "stderr.txt").find("The client assigned ATI GPU 0"), std::string::npos)
        << slot_file(c, "stderr.txt");
  }
}

}  // namespace
