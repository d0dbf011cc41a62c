// The calls into the BOINC API library, each behind a plain function.
#include "grid/grid.h"

#include <stdlib.h>
#include <unistd.h>

#include "boinc_api.h"
#include "diagnostics.h"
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

}  // namespace

int grid_init(uint32_t priority) {
  if (diagnostics_is_initialized() == 0) {
    int rc = boinc_init_diagnostics(diagnostics_flags);
    if (rc != 0) return rc;
  }
  BOINC_OPTIONS options = options_for(priority);
  return boinc_init_options(&options);
}

bool grid_resolve(const char *logical, char *physical) {
  return boinc_resolve_filename(logical, physical, grid_name_size) == 0;
}

FILE *open_resolved(const char *logical) {
  char physical[grid_name_size];
  if (!grid_resolve(logical, physical)) return nullptr;
  return boinc_fopen(physical, "r");
}

void grid_fraction_done(double fraction) { boinc_fraction_done(fraction); }

bool grid_time_to_checkpoint() { return boinc_time_to_checkpoint() != 0; }

void grid_checkpoint_completed() { boinc_checkpoint_completed(); }

void grid_leave_without_cleanup() { on_exit(leave, nullptr); }

void grid_finish(int status) {
  boinc_finish(status);
  _exit(status);  // not reached
}
