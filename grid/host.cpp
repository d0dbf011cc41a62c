// The grid client's side of driver/host.h.
#include <cerrno>

#include "driver/host.h"
#include "grid/grid.h"

void host_finish(int status) { grid_finish(status); }

// A logical name that cannot be resolved counts as a file that cannot be
// opened.
FILE *host_open_for_reading(const char *name) {
  errno = ENOENT;
  return open_resolved(name);
}

bool host_resolve(const char *name, std::string *physical) {
  char path[grid_name_size];
  if (!grid_resolve(name, path)) return false;
  *physical = path;
  return true;
}

bool host_output_present(const char *name) { return grid_output_present(name); }

bool host_under_client() { return grid_under_client(); }
