// The calls into the BOINC API library, each behind a plain function.
#include "grid/grid.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "app_ipc.h"
#include "boinc_api.h"
#include "common_defs.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"

namespace {

constexpr int diagnostics_flags = 0x225;

// Every flag set, except that the library lowers the worker to idle
// priority when -z asks for idle (nice 13 to 19).
BOINC_OPTIONS options_for(uint32_t priority) {
  BOINC_OPTIONS options = {};
  options.normal_thread_priority = priority < 14 ? 1 : 0;
  options.main_program = 1;
  options.check_heartbeat = 1;
  options.handle_process_control = 1;
  options.send_status_msgs = 1;
  options.direct_process_action = 1;
  options.multi_thread = 1;
  options.multi_process = 1;
  return options;
}

// Runs before every exit handler registered earlier.
void leave(int status, void *) { _exit(status); }

constexpr const char *shared_memory_file = "boinc_mmap_file";

// The library's own wait for a previous occupant of the slot to go.
constexpr auto slot_wait = std::chrono::seconds(35);
constexpr auto poll_period = std::chrono::milliseconds(100);
// A few of the library's status periods.
constexpr auto status_wait = std::chrono::seconds(5);

// Started by a client that is gone: whatever it would compute belongs to
// no task, and the slot may already be another task's.
[[noreturn]] void end_as_stray() {
  fprintf(stderr, "The BOINC client that started this task is gone: ending without computing.\n");
  _exit(1);
}

// The text of a channel of the slot's shared memory, and whether it is
// unread. The library reads and writes the channels; here they are only
// looked at. A message read by its receiver keeps its text, behind a
// cleared first byte. False when there is no shared memory.
bool channel_text(MSG_CHANNEL SHARED_MEM::*which, std::string *text, bool *unread) {
  const int fd = open(shared_memory_file, O_RDONLY);
  if (fd < 0) return false;
  // A mapping past the end of a shorter file would fault when read.
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < (off_t)sizeof(SHARED_MEM)) {
    close(fd);
    return false;
  }
  void *map = mmap(nullptr, sizeof(SHARED_MEM), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  const MSG_CHANNEL &channel = ((const SHARED_MEM *)map)->*which;
  *unread = channel.buf[0] != 0;
  text->assign(channel.buf + 1, strnlen(channel.buf + 1, MSG_CHANNEL_SIZE - 1));
  munmap(map, sizeof(SHARED_MEM));
  return true;
}

// A request that the client left for the task, read without taking it: the
// library does not listen yet.
bool client_asks(const char *request) {
  std::string text;
  bool unread = false;
  return channel_text(&SHARED_MEM::process_control_request, &text, &unread) && unread &&
         text.find(request) != std::string::npos;
}

// The client's own record of the task's result, in its state file. An abort
// reaches the task as one message, which an instance of a crashed client
// still running in the slot may take; the client marks the result aborted
// at once and writes the mark out within seconds. The file is read again
// only when the client has written it anew.
struct result_record {
  std::string state_file, result;
  struct timespec written = {};
  bool aborted = false;
};

result_record record;

// The client that started the program, from the slot's init data; 0 when
// unknown.
pid_t read_init_data() {
  APP_INIT_DATA data;
  FILE *f = fopen(INIT_DATA_FILE, "r");
  if (f == nullptr) return 0;
  const bool parsed = parse_init_data_file(f, data) == 0;
  fclose(f);
  if (!parsed) return 0;
  if (data.result_name[0] != '\0') {
    const std::string dir = data.boinc_dir[0] != '\0' ? data.boinc_dir : "../..";
    record.state_file = dir + "/client_state.xml";
    record.result = data.result_name;
  }
  return (pid_t)data.client_pid;
}

// The state of the result named in the client's text, -1 when it is not there.
int result_state(const std::string &text, const std::string &result) {
  const std::string name = "<name>" + result + "</name>";
  for (size_t at = text.find("<result>"); at != std::string::npos; at = text.find("<result>", at + 1)) {
    const size_t end = text.find("</result>", at);
    const size_t first_name = text.find("<name>", at);
    if (end == std::string::npos || first_name > end) return -1;
    if (text.compare(first_name, name.size(), name) != 0) continue;
    const size_t state = text.find("<state>", first_name);
    return state < end ? atoi(text.c_str() + state + 7) : -1;
  }
  return -1;
}

bool result_aborted() {
  if (record.state_file.empty() || record.aborted) return record.aborted;
  struct stat st;
  if (stat(record.state_file.c_str(), &st) != 0) return false;
  if (st.st_mtim.tv_sec == record.written.tv_sec && st.st_mtim.tv_nsec == record.written.tv_nsec)
    return false;
  record.written = st.st_mtim;
  FILE *f = fopen(record.state_file.c_str(), "r");
  if (f == nullptr) return false;
  std::string text;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  fclose(f);
  record.aborted = result_state(text, record.result) == RESULT_ABORTED;
  return record.aborted;
}

[[noreturn]] void end_as_aborted() {
  fprintf(stderr, "The client aborted this task: ending without computing further.\n");
  _exit(EXIT_ABORTED_BY_CLIENT);
}

// Waits for the slot's lock that a previous instance may still hold, and
// takes it for the library, which then finds it held by its own process.
// Meanwhile the client may go, quit the task or abort it: each ends the
// wait at once. The descriptor stays open: closing any descriptor of the
// file would drop the process's lock.
// A client that ended before the program first asked for its parent is
// told by its process id from the init data (0 when unknown).
bool client_gone(pid_t parent, pid_t client) {
  return getppid() != parent || (client > 0 && kill(client, 0) != 0 && errno == ESRCH);
}

void wait_for_slot(pid_t parent, pid_t client) {
  const int fd = open(LOCKFILE, O_WRONLY | O_CREAT, 0664);
  if (fd < 0) return;
  const auto until = std::chrono::steady_clock::now() + slot_wait;
  while (std::chrono::steady_clock::now() < until) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0) return;
    if (client_gone(parent, client) || access(INIT_DATA_FILE, F_OK) != 0) end_as_stray();
    if (client_asks("<abort/>")) _exit(EXIT_ABORTED_BY_CLIENT);
    if (client_asks("<quit/>")) _exit(0);
    if (result_aborted()) end_as_aborted();
    std::this_thread::sleep_for(poll_period);
  }
}

// The library keeps a suspended worker asleep until a resume, even when the
// client asks it to quit or abort, or stops answering: the process ends
// here instead, as the library would end a running one. An abort that
// another instance took before this one had the slot shows in the client's
// state file, which is looked at every second.
void watch_client() {
  // The library's timer signal suspends whichever thread it reaches.
  sigset_t timer;
  sigemptyset(&timer);
  sigaddset(&timer, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &timer, nullptr);
  for (unsigned ticks = 0;; ticks++) {
    std::this_thread::sleep_for(poll_period);
    if (ticks % 10 == 0 && result_aborted()) end_as_aborted();
    BOINC_STATUS status;
    boinc_get_status(&status);
    if (!status.suspended) continue;
    if (status.abort_request) _exit(EXIT_ABORTED_BY_CLIENT);
    if (status.quit_request || status.no_heartbeat) _exit(0);
  }
}

}  // namespace

int grid_init(uint32_t priority) {
  if (diagnostics_is_initialized() == 0) {
    int rc = boinc_init_diagnostics(diagnostics_flags);
    if (rc != 0) return rc;
  }
  BOINC_OPTIONS options = options_for(priority);
  // The client writes both into the slot before it starts the program.
  const bool by_client = access(INIT_DATA_FILE, F_OK) == 0 && access(shared_memory_file, F_OK) == 0;
  if (by_client) {
    const pid_t parent = getppid();
    wait_for_slot(parent, read_init_data());
  }
  const int rc = boinc_init_options(&options);
  if (rc != 0) return rc;
  // The library found none of the client's files: they went while it waited.
  if (by_client && boinc_is_standalone()) end_as_stray();
  if (boinc_is_standalone()) return 0;
  // The previous instance may have taken an abort just before it let go.
  if (result_aborted()) end_as_aborted();
  std::thread(watch_client).detach();
  return 0;
}

namespace {

// A project with symbolic links gives the slot a link to the project's
// file: what is written or moved there must land on the link's target, not
// replace the link.
bool follow_link(char *physical) {
  char target[grid_name_size];
  const ssize_t n = readlink(physical, target, sizeof target - 1);
  if (n < 0) return errno == EINVAL || errno == ENOENT;  // not a link
  target[n] = '\0';
  std::string path = target;
  const char *slash = strrchr(physical, '/');
  if (target[0] != '/' && slash != nullptr) path = std::string(physical, slash + 1 - physical) + target;
  if (path.size() >= (size_t)grid_name_size) return false;
  strcpy(physical, path.c_str());
  return true;
}

}  // namespace

bool grid_resolve(const char *logical, char *physical) {
  return boinc_resolve_filename(logical, physical, grid_name_size) == 0 && follow_link(physical);
}

bool grid_output_present(const char *logical) {
  char physical[grid_name_size];
  struct stat st;
  return grid_resolve(logical, physical) && stat(physical, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size > 0;
}

bool grid_under_client() { return !boinc_is_standalone(); }

// ncpus may be a fraction (a GPU app version's 0.1): one processor then.
uint32_t grid_processors_allotted() {
  if (boinc_is_standalone()) return 0;
  APP_INIT_DATA data;
  boinc_get_init_data(data);
  return (uint32_t)std::clamp(std::ceil(data.ncpus), 1.0, 1024.0);
}

FILE *open_resolved(const char *logical) {
  char physical[grid_name_size];
  if (!grid_resolve(logical, physical)) return nullptr;
  return boinc_fopen(physical, "r");
}

void grid_fraction_done(double fraction) { boinc_fraction_done(fraction); }

// The library sends the fraction once a second while the client has read
// its last status, and sends nothing once its finish call has begun.
// A status of an earlier instance may say 1.0 already; the library's next
// one differs from it at least in the processor time.
void grid_report_complete() {
  std::string before, now;
  bool unread = false;
  const bool shared = !boinc_is_standalone() && channel_text(&SHARED_MEM::app_status, &before, &unread);
  boinc_fraction_done(1.0);
  if (!shared) return;
  const auto until = std::chrono::steady_clock::now() + status_wait;
  while (std::chrono::steady_clock::now() < until) {
    if (channel_text(&SHARED_MEM::app_status, &now, &unread) && now != before &&
        now.find("<fraction_done>1.000000e+00<") != std::string::npos)
      return;
    std::this_thread::sleep_for(poll_period);
  }
}

// The thread count of each OpenCL runtime for the processor, by its
// variables: PoCL's (renamed in PoCL 4), and Intel's CPU runtime's, which
// its cl.cfg documents. Each starts a thread per processor of the machine
// unless told otherwise, whatever the affinity says.
constexpr const char *cpu_runtime_threads[][2] = {
    {"POCL_MAX_PTHREAD_COUNT", "POCL_CPU_MAX_CU_COUNT"},
    {"CL_CONFIG_CPU_TBB_NUM_WORKERS", nullptr},
};

// Without a GPU the client counts the task as processor work, whichever
// OpenCL device it uses, so each runtime is held to the allotment before
// the platform is opened; a volunteer's own setting is kept.
void grid_hold_cpu_runtime() {
  if (boinc_is_standalone()) return;
  APP_INIT_DATA data;
  boinc_get_init_data(data);
  if (data.gpu_type[0] != '\0') return;
  const std::string count = std::to_string(grid_processors_allotted());
  for (const auto &names : cpu_runtime_threads) {
    if (getenv(names[0]) != nullptr || (names[1] != nullptr && getenv(names[1]) != nullptr)) continue;
    for (const char *name : names)
      if (name != nullptr) setenv(name, count.c_str(), 0);
  }
}

bool grid_time_to_checkpoint() { return boinc_time_to_checkpoint() != 0; }

void grid_checkpoint_completed() { boinc_checkpoint_completed(); }

void grid_leave_without_cleanup() { on_exit(leave, nullptr); }

void grid_finish(int status) {
  boinc_finish(status);
  _exit(status);  // not reached
}
