// Runs the real programs as child processes in a scratch directory.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct scratch_dir {
  std::string path;
  scratch_dir();
  ~scratch_dir();
  std::string file(const std::string &name) const { return path + "/" + name; }
  void write(const std::string &name, const std::string &text) const;
  std::string read(const std::string &name) const;
  bool exists(const std::string &name) const;
  std::vector<std::string> list() const;
};

struct process_result {
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  long max_rss_kb = 0;   // its peak resident size
  std::string out, err;
};

using env_list = std::vector<std::pair<std::string, std::string>>;

struct child_process {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// argv[0] is the program name the child sees; path is what is executed.
child_process start_process(const std::string &path, const std::vector<std::string> &argv,
                            const scratch_dir &dir, const env_list &env = {});
process_result wait_process(const child_process &child);
process_result run_process(const std::string &path, const std::vector<std::string> &argv,
                           const scratch_dir &dir, const env_list &env = {});
// Whether the child has ended; it is not reaped.
bool child_ended(const child_process &child);
// Polls until event() holds (true) or the child has ended (false); the child
// is not reaped. Gives up after max_seconds, a bound far beyond any event.
bool wait_for_event(const child_process &child, const std::function<bool()> &event,
                    double max_seconds = 120);
// Whether the child ends within seconds; one that outlasts them is killed.
// It is not reaped.
bool ended_within(const child_process &child, double seconds);
// Waits until the child's standard error contains text, or seconds pass.
bool wait_for_stderr(const child_process &child, const std::string &text, double seconds);
std::string read_file(const std::string &path);
