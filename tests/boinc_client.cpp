/*
 * Runs one task under a real BOINC client with no project server, on a data directory written by
 * hand as if the work had already been downloaded. client_prepare must come first: it writes that
 * directory and sets the paths, password, environment and GPU flag that client_start and the later
 * calls use. While the client runs, tests follow it through its output, its state file, the slot
 * directory and /proc, and act on it with signals or boinccmd. However the client ends, reap
 * collects it, moves its output into the kept log and clears `running`, which most calls check
 * first.
 */
#include "tests/boinc_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The client derives a project's directory name from its master URL, without the scheme and with
// slashes turned to underscores, so this and project_dir change together.
const char *master_url = "http://127.0.0.1/kestrel/";
const char *project_dir = "127.0.0.1_kestrel";
const char *platform = "x86_64-pc-linux-gnu";
const char *app_name = "kestrel";  // of the files of the app version
const char *work_unit = "kestrel_wu";
const char *result_name = "kestrel_wu_0";

// Both the copy made by client_prepare and the file entry in app_version use this name, so they
// agree. The 100 is fixed text and does not follow task.version.
std::string executable_name() { return std::string(app_name) + "_100_" + platform; }
std::string output_name() { return std::string(result_name) + "_0"; }

// The full name of a program on the search path, or "".
std::string on_path(const char *program) {
  // An unset PATH is read as an empty one: the loop finds no directory and the result is "".
  const char *path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  return "";
}

// The temporary stream is closed at the end of the statement, so the file is complete before
// present_file takes its size and digest.
void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The path stands in single quotes for the shell, so it may contain spaces but no single quote.
// The result is "" when md5sum prints nothing.
std::string md5_of(const std::string &path) {
  std::string command = "md5sum '" + path + "'";
  FILE *pipe = popen(command.c_str(), "r");
  // An MD5 digest is 32 hex digits, and the last byte ends the string; %32s stops at the blank
  // before the file name.
  char digest[33] = {};
  if (pipe != nullptr) {
    if (fscanf(pipe, "%32s", digest) != 1) digest[0] = '\0';
    pclose(pipe);
  }
  return digest;
}

// Going character by character keeps the ampersands it writes itself from being escaped again.
// Quotes stay as they are, which suits element text but not attributes.
std::string xml_escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// The file must already be at `path`, since file_size throws without it; the size and digest are
// taken from the disk, so they match what the client finds there.
std::string present_file(const std::string &name, const std::string &path, bool executable) {
  return "<file_info>\n<name>" + name + "</name>\n<nbytes>" + std::to_string(fs::file_size(path)) +
         "</nbytes>\n<max_nbytes>0</max_nbytes>\n<md5_cksum>" + md5_of(path) +
         "</md5_cksum>\n<status>1</status>\n" + (executable ? "<executable/>\n" : "") +
         "</file_info>\n";
}

// `name` is the file's name in the project directory, `logical` the one the program asks for. Only
// the latter is escaped.
std::string file_ref(const std::string &name, const std::string &logical) {
  return "<file_ref>\n<file_name>" + name + "</file_name>\n<open_name>" + xml_escaped(logical) +
         "</open_name>\n</file_ref>\n";
}

// Arguments are joined by single spaces without quoting, so a space inside an argument looks like
// a separator. Escaping comes last, over the whole line.
std::string command_line(const std::vector<std::string> &args) {
  std::string line;
  for (const std::string &a : args) line += (line.empty() ? "" : " ") + a;
  return xml_escaped(line);
}

std::string gpu_usage(const client_task &task) {
  if (task.gpu.empty()) return "";
  return "<coproc>\n<type>" + task.gpu + "</type>\n<count>1</count>\n</coproc>\n"
         "<gpu_ram>100000000</gpu_ram>\n";
}

std::string version_text(const client_task &task) { return std::to_string(task.version); }

// Written into both the app version and the result, because the client matches a result to its app
// version by plan class as well as by version number and platform.
std::string plan_class(const client_task &task) {
  return task.plan_class.empty() ? "" : "<plan_class>" + task.plan_class + "</plan_class>\n";
}

// The app version with the program and its files, unless the volunteer's
// app_info.xml gives it.
std::string app_version(const boinc_client &c, const client_task &task, std::string *files) {
  // `files` stays untouched too, and app_info.xml then has to define the version and plan class
  // that the result names.
  if (!task.app_info.empty()) return "";
  *files += present_file(executable_name(), c.project + "/" + executable_name(), true);
  std::string refs = "<file_ref>\n<file_name>" + executable_name() +
                     "</file_name>\n<main_program/>\n</file_ref>\n";
  // The prefix must be the one client_prepare writes these files under; the program still opens
  // them by their logical names.
  for (const auto &[logical, contents] : task.app_files) {
    const std::string name = std::string(app_name) + "_100_" + logical;
    *files += present_file(name, c.project + "/" + name, false);
    refs += file_ref(name, logical);
  }
  char ncpus[32];
  // %g keeps the number short: 1 gives "1" and 0.5 gives "0.5".
  snprintf(ncpus, sizeof ncpus, "%g", task.ncpus);
  return "<app_version>\n<app_name>" + task.app + "</app_name>\n<version_num>" +
         version_text(task) + "</version_num>\n<platform>" + platform + "</platform>\n" +
         plan_class(task) + "<avg_ncpus>" + ncpus + "</avg_ncpus>\n<max_ncpus>" + ncpus +
         "</max_ncpus>\n<flops>1e9</flops>\n<api_version>7.20.5</api_version>\n" +
         gpu_usage(task) + refs + "</app_version>\n";
}

// The work unit and a result ready to run.
std::string client_state(const boinc_client &c, const client_task &task) {
  // app_version appends to `files`, so it runs before the text is put together, although the file
  // entries come ahead of the version there.
  std::string files;
  const std::string version = app_version(c, task, &files);
  std::string input_refs;
  for (const auto &[logical, contents] : task.inputs) {
    const std::string name = std::string(work_unit) + "_" + logical;
    files += present_file(name, c.project + "/" + name, false);
    input_refs += file_ref(name, logical);
  }
  // The output file does not exist yet, hence size 0 and status 0, unlike the entries of
  // present_file. Its limit is a billion bytes.
  files += "<file_info>\n<name>" + output_name() +
           "</name>\n<nbytes>0</nbytes>\n<max_nbytes>1000000000</max_nbytes>\n<status>0</status>\n"
           "<upload_url>http://127.0.0.1/kestrel_cgi/file_upload_handler</upload_url>\n"
           "</file_info>\n";
  // The deadline is 7 * 86400 = 604800 seconds from now, so the task is never late during a test.
  const long now = (long)time(nullptr);
  // The order matters: the client links elements by name as it reads them, so the app and files
  // come before the app version, and the work unit before its result.
  return std::string("<client_state>\n") +
         "<core_client_major_version>7</core_client_major_version>\n"
         "<core_client_minor_version>20</core_client_minor_version>\n"
         "<core_client_release>5</core_client_release>\n"
         "<platform_name>" + platform + "</platform_name>\n"
         "<user_run_request>1</user_run_request>\n<user_gpu_request>1</user_gpu_request>\n"
         "<user_network_request>3</user_network_request>\n"
         "<project>\n<master_url>" + master_url + "</master_url>\n"
         "<project_name>kestrel tests</project_name>\n<hostid>1</hostid>\n"
         "<resource_share>100</resource_share>\n<dont_request_more_work/>\n" +
         (task.symlinks ? "<use_symlinks/>\n" : "") + "</project>\n"
         "<app>\n<name>" + task.app + "</name>\n<user_friendly_name>kestrel</user_friendly_name>\n</app>\n" +
         files + version +
         "<workunit>\n<name>" + work_unit + "</name>\n<app_name>" + task.app + "</app_name>\n"
         "<version_num>" + version_text(task) + "</version_num>\n<command_line>" +
         command_line(task.args) +
         "</command_line>\n<rsc_fpops_est>1e11</rsc_fpops_est>\n<rsc_fpops_bound>1e15</rsc_fpops_bound>\n"
         "<rsc_memory_bound>2e9</rsc_memory_bound>\n<rsc_disk_bound>2e9</rsc_disk_bound>\n" +
         input_refs + "</workunit>\n"
         "<result>\n<name>" + result_name + "</name>\n<wu_name>" + work_unit + "</wu_name>\n"
         "<platform>" + platform + "</platform>\n<version_num>" + version_text(task) +
         "</version_num>\n" + plan_class(task) +
         "<received_time>" + std::to_string(now) + "</received_time>\n"
         "<report_deadline>" + std::to_string(now + 7 * 86400) + "</report_deadline>\n"
         "<state>2</state>\n" + file_ref(output_name(), task.output) + "</result>\n"
         "</client_state>\n";
}

// Run always: never wait for an idle machine or a quiet processor.
std::string preferences(int checkpoint_period, bool leave_in_memory) {
  // Equal start and end hours mean no daily time window, and a zero suspend_cpu_usage turns that
  // check off. disk_interval is the least number of seconds between checkpoints.
  return "<global_preferences>\n<run_on_batteries>1</run_on_batteries>\n"
         "<run_if_user_active>1</run_if_user_active>\n<run_gpu_if_user_active>1</run_gpu_if_user_active>\n"
         "<suspend_cpu_usage>0</suspend_cpu_usage>\n<idle_time_to_run>0</idle_time_to_run>\n"
         "<suspend_if_no_recent_input>0</suspend_if_no_recent_input>\n"
         "<start_hour>0</start_hour>\n<end_hour>0</end_hour>\n"
         "<leave_apps_in_memory>" + std::string(leave_in_memory ? "1" : "0") + "</leave_apps_in_memory>\n"
         "<cpu_scheduling_period_minutes>60</cpu_scheduling_period_minutes>\n"
         "<disk_interval>" + std::to_string(checkpoint_period) + "</disk_interval>\n"
         "<disk_max_used_gb>0</disk_max_used_gb>\n<disk_max_used_pct>100</disk_max_used_pct>\n"
         "<disk_min_free_gb>0</disk_min_free_gb>\n<vm_max_used_pct>100</vm_max_used_pct>\n"
         "<ram_max_used_busy_pct>90</ram_max_used_busy_pct>\n<ram_max_used_idle_pct>90</ram_max_used_idle_pct>\n"
         "<max_ncpus_pct>100</max_ncpus_pct>\n<cpu_usage_limit>100</cpu_usage_limit>\n"
         "<work_buf_min_days>0</work_buf_min_days>\n<work_buf_additional_days>0</work_buf_additional_days>\n"
         "</global_preferences>\n";
}

// A GPU declared here is one the client believes it has.
std::string client_config(const client_task &task) {
  std::string declared;
  // The type must be the one gpu_usage asks for, or the task would find no device; both take it
  // from task.gpu.
  if (!task.gpu.empty())
    declared = "<coproc>\n<type>" + task.gpu + "</type>\n<count>1</count>\n<device_nums>0</device_nums>\n"
               "</coproc>\n";
  // The task and checkpoint flags put those events into the client's output, where wait_client_log
  // can look for them.
  return "<cc_config>\n<log_flags>\n<task>1</task>\n<task_debug>1</task_debug>\n"
         "<checkpoint_debug>1</checkpoint_debug>\n" +
         std::string(task.app_messages ? "<app_msg_receive>1</app_msg_receive>\n" : "") +
         "</log_flags>\n<options>\n"
         "<dont_contact_ref_site>1</dont_contact_ref_site>\n<no_info_fetch>1</no_info_fetch>\n"
         "<skip_cpu_benchmarks>1</skip_cpu_benchmarks>\n<unsigned_apps_ok>1</unsigned_apps_ok>\n"
         "<suppress_net_info>1</suppress_net_info>\n<max_event_log_lines>0</max_event_log_lines>\n" +
         declared + "</options>\n</cc_config>\n";
}

// A port that was free a moment ago, from the system.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  // The port is left at 0, which makes bind choose a free one; getsockname then tells which. If
  // either call fails, the result is 0.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, (sockaddr *)&address, sizeof address) == 0 &&
      getsockname(fd, (sockaddr *)&address, &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

std::string random_password() {
  std::random_device device;
  char text[33];
  // Four 32-bit draws of 8 hex digits each make 32 characters, which with the terminator fill the
  // buffer exactly.
  snprintf(text, sizeof text, "%08x%08x%08x%08x", device(), device(), device(), device());
  return text;
}

void kill_task_processes(const boinc_client &c) {
  for (pid_t pid : task_processes(c)) kill(pid, SIGKILL);
}

// Reaps the client and keeps its log.
void reap(boinc_client &c) {
  process_result r = wait_process(c.client);
  c.log += r.out + r.err;
  // From here on client_log uses c.log alone; reading the output files as well would give this
  // run's text twice.
  c.running = false;
}

}  // namespace

// The client goes first, as it could start a task again after its processes were killed. The
// directory goes last, when nothing should be writing into it. Errors are dropped, since a
// destructor must not throw.
boinc_client::~boinc_client() {
  if (running) client_stop(*this);
  kill_task_processes(*this);
  if (!data.empty()) {
    std::error_code ignored;
    fs::remove_all(data, ignored);
  }
}

bool client_installed() { return !on_path("boinc").empty() && !on_path("boinccmd").empty(); }

// Files are put in place before client_state describes them, because their sizes and digests are
// read from the disk. copy_file throws if its target exists, so a directory is prepared once.
void client_prepare(boinc_client &c, const client_task &task) {
  c.data = c.root.file("data");
  c.project = c.data + "/projects/" + project_dir;
  c.slot = c.data + "/slots/0";
  fs::create_directories(c.project);
  if (task.app_info.empty()) {
    fs::copy_file(task.program, c.project + "/" + executable_name());
    // Adds to the copied mode, so the program can be executed even if its source could not.
    fs::permissions(c.project + "/" + executable_name(), fs::perms::owner_all, fs::perm_options::add);
  } else {
    write_text(c.project + "/app_info.xml", task.app_info);
    for (const auto &[name, source] : task.app_info_files) {
      fs::copy_file(source, c.project + "/" + name);
      fs::permissions(c.project + "/" + name, fs::perms::owner_all, fs::perm_options::add);
    }
  }
  for (const auto &[logical, contents] : task.app_files)
    write_text(c.project + "/" + app_name + "_100_" + logical, contents);
  for (const auto &[logical, contents] : task.inputs)
    write_text(c.project + "/" + work_unit + "_" + logical, contents);
  write_text(c.data + "/client_state.xml", client_state(c, task));
  write_text(c.data + "/account_" + project_dir + ".xml",
             std::string("<account>\n<master_url>") + master_url +
                 "</master_url>\n<authenticator>0123456789abcdef</authenticator>\n</account>\n");
  write_text(c.data + "/global_prefs_override.xml", preferences(task.checkpoint_period, task.leave_in_memory));
  write_text(c.data + "/cc_config.xml", client_config(task));
  c.gpu = !task.gpu.empty();
  c.password = random_password();
  // The client reads its control password from this file, and client_task_op hands the same one to
  // boinccmd.
  write_text(c.data + "/gui_rpc_auth.cfg", c.password + "\n");
  fs::permissions(c.data + "/gui_rpc_auth.cfg", fs::perms::owner_read | fs::perms::owner_write);
  c.env = task.env;
}

// The task runs at normal priority: an idle-class program would crawl on a
// machine busy with other tests.
void client_start(boinc_client &c, bool leave_after_task) {
  // A new port for each start lets several tests run clients side by side.
  c.port = free_port();
  std::vector<std::string> args = {
      "boinc", "--dir", c.data, "--gui_rpc_port", std::to_string(c.port),
      "--skip_cpu_benchmarks", "--no_info_fetch", "--unsigned_apps_ok", "--suppress_net_info",
      "--insecure", "--no_priority_change"};
  // It would leave out the declared GPU as well.
  if (!c.gpu) args.push_back("--no_gpus");
  if (leave_after_task) args.push_back("--exit_after_finish");
  c.client = start_process(on_path("boinc"), args, c.root, c.env);
  c.running = true;
}

// Polls every 20 ms on the steady clock, which changes of the system time do not affect. The last
// call after the deadline counts an event that came during the final sleep, and tests once even
// when max_seconds is 0.
bool wait_until(const std::function<bool()> &event, double max_seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (event()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return event();
}

bool client_wait_end(boinc_client &c, double max_seconds) {
  if (!c.running) return true;
  // After a timeout the client is still running and not reaped, so the caller may wait again or
  // stop it.
  if (!wait_until([&] { return child_ended(c.client); }, max_seconds)) return false;
  reap(c);
  return true;
}

// The client asks the task to quit and waits for it, polling every few
// seconds; a minute covers that many times over.
void client_stop(boinc_client &c) {
  if (!c.running) return;
  kill(c.client.pid, SIGTERM);
  // reap follows in either case, so the client is gone on return and its output is in the log.
  if (!wait_until([&] { return child_ended(c.client); }, 60)) kill(c.client.pid, SIGKILL);
  reap(c);
}

// The output of earlier runs comes first, then what the present run has written so far.
std::string client_log(const boinc_client &c) {
  if (!c.running) return c.log;
  return c.log + read_file(c.client.out_path) + read_file(c.client.err_path);
}

// Gives up early once the client has ended, then searches again, as the text may be among its last
// lines. Earlier runs are searched too, so a text they left matches at once.
bool wait_client_log(const boinc_client &c, const std::string &text, double max_seconds) {
  return wait_until([&] { return client_log(c).find(text) != std::string::npos || child_ended(c.client); },
                    max_seconds) &&
         client_log(c).find(text) != std::string::npos;
}

// Only the client gets the signal, with no chance to quit its task; task processes left behind are
// killed by the destructor.
void client_kill(boinc_client &c) {
  if (!c.running) return;
  kill(c.client.pid, SIGKILL);
  reap(c);
}

// True when boinccmd finished within 30 seconds with status 0. Its output joins the kept log, and
// so comes before the running client's own in client_log.
bool client_task_op(boinc_client &c, const std::string &op) {
  const std::vector<std::string> args = {"boinccmd", "--host", "127.0.0.1:" + std::to_string(c.port),
                                         "--passwd", c.password, "--task", master_url, result_name,
                                         op};
  child_process tool = start_process(on_path("boinccmd"), args, c.root, {});
  const bool ended = wait_until([&] { return child_ended(tool); }, 30);
  if (!ended) kill(tool.pid, SIGKILL);
  process_result r = wait_process(tool);
  c.log += r.out + r.err;
  return ended && r.exit_status == 0;
}

// Finds tasks by working directory, since the client runs each one in its slot. This needs no
// living client, so tasks that outlast it are found as well.
std::vector<pid_t> task_processes(const boinc_client &c) {
  std::vector<pid_t> pids;
  if (c.data.empty()) return pids;
  const std::string slots = c.data + "/slots/";
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent *e = readdir(proc)) {
    const pid_t pid = (pid_t)atoi(e->d_name);
    // atoi gives 0 for entries that are not processes, such as "self".
    if (pid <= 0) continue;
    std::error_code error;
    const std::string cwd = fs::read_symlink("/proc/" + std::string(e->d_name) + "/cwd", error);
    // A link that cannot be read, as when the process has just ended, is skipped. The slash ending
    // `slots` keeps a directory whose name merely begins the same from matching.
    if (!error && cwd.compare(0, slots.size(), slots) == 0) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

bool task_running(const boinc_client &c) { return !task_processes(c).empty(); }

std::string slot_file(const boinc_client &c, const std::string &name) {
  return read_file(c.slot + "/" + name);
}

std::string result_output(const boinc_client &c) {
  return read_file(c.project + "/" + output_name());
}

namespace {

// A number field of the text after the first mark; -1 when there is none.
double field_after(const std::string &text, const std::string &mark, const std::string &tag) {
  // A plain text search, not an XML parse: it takes the first such tag after the mark, even beyond
  // the end of that element.
  const size_t from = text.find(mark);
  if (from == std::string::npos) return -1;
  const size_t field = text.find("<" + tag + ">", from);
  if (field == std::string::npos) return -1;
  // Skips the tag's name and its two brackets, 5 + 2 = 7 characters for <state>; atof stops at the
  // next bracket, so <state>5</state> gives 5.
  return atof(text.c_str() + field + tag.size() + 2);
}

}  // namespace

int result_exit_status(const boinc_client &c) { return (int)result_field(c, "exit_status"); }

// client_state writes a single result, so the first mark is the task's. Starting there passes over
// tags of the same name in earlier elements.
double result_field(const boinc_client &c, const std::string &tag) {
  return field_after(read_file(c.data + "/client_state.xml"), "<result>", tag);
}

// The client writes it into the slot when it hears of a checkpoint.
double active_task_field(const boinc_client &c, const std::string &tag) {
  return field_after(slot_file(c, "boinc_task_state.xml"), "<active_task>", tag);
}

bool client_saw_checkpoint(const boinc_client &c) {
  // A missing file or field reads as -1 and counts as no checkpoint, like a time of 0.
  return active_task_field(c, "checkpoint_cpu_time") > 0;
}

// States from 3 on: the computation failed, or its files are uploading.
bool result_finished(const boinc_client &c) {
  return field_after(read_file(c.data + "/client_state.xml"), "<result>", "state") >= 3 &&
         !task_running(c);
}

bool client_wait_result(boinc_client &c, double max_seconds) {
  const bool done =
      wait_until([&] { return result_finished(c) || child_ended(c.client); }, max_seconds);
  // Stops the client even after a timeout. The result is then judged again from the state file,
  // because the wait also ends when the client quits with the task unfinished.
  client_stop(c);
  return done && result_finished(c);
}
