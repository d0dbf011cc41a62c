// One task of a grid-client program run by the real BOINC client, in a
// throwaway data directory, with no project server and no network: the
// client starts the program in a slot directory, links its logical files,
// hears its fraction done and checkpoints, and records its exit status.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/process.h"

struct client_task {
  std::string app = "kestrel";  // the project's name of the application
  std::string program;
  std::vector<std::string> args;  // the work unit's command line
  std::string output;             // logical name of the result's file
  // Files of the app version: logical name and contents.
  std::vector<std::pair<std::string, std::string>> app_files;
  int checkpoint_period = 1;  // seconds
  env_list env;               // for the client, and so for the program
  // Files of the work unit: logical name and contents.
  std::vector<std::pair<std::string, std::string>> inputs;
  // A GPU of this type (NVIDIA, ATI) that the client is told it has and
  // assigns to the task; none when empty.
  std::string gpu;
  double ncpus = 1;             // the app version's avg_ncpus
  bool symlinks = false;        // the project links its files with symbolic links
  bool leave_in_memory = false;  // a suspended task stays in memory
  bool app_messages = false;     // the client logs every status message of the task
  // The anonymous platform: the volunteer's app_info.xml, and the files it
  // names (name in the project, file to copy). The app version is then
  // taken from it, with its version number and plan class.
  std::string app_info;
  std::vector<std::pair<std::string, std::string>> app_info_files;
  int version = 100;
  std::string plan_class;
};

struct boinc_client {
  scratch_dir root;
  std::string data, project, slot;
  std::string password;
  int port = 0;
  child_process client;
  bool running = false;
  bool gpu = false;
  env_list env;
  std::string log;  // the client's output of the runs that ended
  boinc_client() = default;
  boinc_client(const boinc_client &) = delete;
  ~boinc_client();
};

// Whether the client and its command tool are installed.
bool client_installed();
void client_prepare(boinc_client &c, const client_task &task);
// With leave_after_task, the client ends as soon as the program has ended,
// for whatever reason.
void client_start(boinc_client &c, bool leave_after_task = true);
// Waits for the client to end by itself after the task.
bool client_wait_end(boinc_client &c, double max_seconds = 180);
// Waits until the client has finished with the task (its result is
// computed or failed), then stops the client.
bool client_wait_result(boinc_client &c, double max_seconds = 180);
// Ends the client by its id: SIGTERM, which makes it quit the task, and
// SIGKILL when it is still there after a bound.
void client_stop(boinc_client &c);
// The client's output so far, of this run and the ones that ended.
std::string client_log(const boinc_client &c);
// Waits until the client's output holds text; false when the client ended
// first or max_seconds passed.
bool wait_client_log(const boinc_client &c, const std::string &text, double max_seconds = 120);
// Kills the client by its id with SIGKILL, as a crash would: its task's
// program goes on running.
void client_kill(boinc_client &c);
// A task operation through the client's command tool: suspend, resume, abort.
bool client_task_op(boinc_client &c, const std::string &op);
// Processes running in the client's slots (the task's program), whichever
// client started them.
std::vector<pid_t> task_processes(const boinc_client &c);
bool task_running(const boinc_client &c);
// Polls until event() holds, for at most max_seconds.
bool wait_until(const std::function<bool()> &event, double max_seconds);
std::string slot_file(const boinc_client &c, const std::string &name);
// The result's file where the client keeps it, and the exit status the
// client recorded for the task (-1 when none).
std::string result_output(const boinc_client &c);
int result_exit_status(const boinc_client &c);
// A number the client keeps of the result (final_cpu_time, ...); -1 when none.
double result_field(const boinc_client &c, const std::string &tag);
// Whether the client has finished with the task (computed or failed).
bool result_finished(const boinc_client &c);
// A number the client keeps of the task in progress as of its last
// checkpoint; -1 when none.
double active_task_field(const boinc_client &c, const std::string &tag);
// Whether the client has heard of a checkpoint of the running task.
bool client_saw_checkpoint(const boinc_client &c);
