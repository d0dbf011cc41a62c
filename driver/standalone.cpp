// The standalone program's side of driver/host.h.
#include <unistd.h>

#include "driver/host.h"

// _exit flushes no stdio streams, so exit_process does that first.
void host_finish(int status) { _exit(status); }

FILE *host_open_for_reading(const char *name) { return fopen(name, "r"); }

// Names map to themselves here, so this cannot fail.
bool host_resolve(const char *name, std::string *physical) {
  *physical = name;
  return true;
}

bool host_output_present(const char *) { return false; }

bool host_under_client() { return false; }
