/*
 * Starts a program in a scratch directory with its output and errors going to numbered files
 * there, then reaps it and returns its status, signal, peak memory and both texts. Each started
 * child needs exactly one wait_process, which frees the pid and deletes the two files. In between,
 * the polling functions look at the child without reaping it, so its status is still there to
 * collect.
 */
#include "tests/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

scratch_dir::scratch_dir() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char name[] = "/tmp/kestrel-test-XXXXXX";
  path = mkdtemp(name);
}

// Removes plain files only; rmdir fails while a subdirectory is left.
scratch_dir::~scratch_dir() {
  for (const std::string &f : list()) unlink(file(f).c_str());
  rmdir(path.c_str());
}

void scratch_dir::write(const std::string &name, const std::string &text) const {
  std::ofstream(file(name), std::ios::binary) << text;
}

std::string scratch_dir::read(const std::string &name) const { return read_file(file(name)); }

bool scratch_dir::exists(const std::string &name) const {
  struct stat st;
  return stat(file(name).c_str(), &st) == 0;
}

// In directory order, unsorted, and with the hidden output files of children not yet waited for.
std::vector<std::string> scratch_dir::list() const {
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// A file that can't be opened reads as empty, which wait_for_stderr relies on while the child has
// not yet created its file.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
// Keeps the output files of children sharing a directory apart.
int counter = 0;
}

child_process start_process(const std::string &path, const std::vector<std::string> &argv,
                            const scratch_dir &dir, const env_list &env) {
  child_process child;
  int n = counter++;
  child.out_path = dir.file(".stdout" + std::to_string(n));
  child.err_path = dir.file(".stderr" + std::to_string(n));
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  child.pid = fork();
  if (child.pid == 0) {
    // _exit leaves the exit handlers and unflushed buffers inherited from the parent alone; the
    // test sees status 127.
    if (chdir(dir.path.c_str()) != 0) _exit(127);
    int out = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // No PATH search, and a relative path would be taken from the scratch directory, after the
    // chdir.
    execv(path.c_str(), args.data());
    _exit(127);
  }
  return child;
}

process_result wait_process(const child_process &child) {
  process_result r;
  int status = 0;
  struct rusage usage = {};
  // wait4 gives the resource usage of this one child.
  wait4(child.pid, &status, 0, &usage);
  r.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = read_file(child.out_path);
  r.err = read_file(child.err_path);
  unlink(child.out_path.c_str());
  unlink(child.err_path.c_str());
  return r;
}

process_result run_process(const std::string &path, const std::vector<std::string> &argv,
                           const scratch_dir &dir, const env_list &env) {
  return wait_process(start_process(path, argv, dir, env));
}

bool child_ended(const child_process &child) {
  siginfo_t info = {};
  // waitid also returns 0 when nothing has ended, so the zeroed si_pid tells the two apart.
  // WNOWAIT leaves the child to be reaped.
  return waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

bool wait_for_event(const child_process &child, const std::function<bool()> &event,
                    double max_seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (event()) return true;
    // Asked once more, since the event may have come between the first look and the child's end.
    if (child_ended(child)) return event();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool ended_within(const child_process &child, double seconds) {
  // An event that never holds turns this into a wait for the child's end alone.
  wait_for_event(child, [] { return false; }, seconds);
  if (child_ended(child)) return true;
  kill(child.pid, SIGKILL);
  return false;
}

// Doesn't watch for the child's end: without the text it takes the full time.
bool wait_for_stderr(const child_process &child, const std::string &text, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (read_file(child.err_path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
