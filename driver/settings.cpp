#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "driver/driver.h"
#include "driver/state.h"
#if KESTREL_GRID
#include "grid/grid.h"
#endif

driver_settings settings;
run_state run;
const char *msg_prefix = "";
void (*before_exit)() = nullptr;

void print_stderr(const char *text) { fprintf(stderr, "%s", text); }

// Other threads may still be inside a device driver: flush every stream
// (the factors file among them) and leave without running destructors.
void exit_process(int status) {
  if (before_exit != nullptr) before_exit();
  fflush(nullptr);
#if KESTREL_GRID
  grid_finish(status);
#else
  _exit(status);
#endif
}

void die_errno(const char *label) {
  perror(label);
#if KESTREL_GRID
  exit_process(-198);
#else
  exit_process(1);
#endif
}

char *xstrdup(const char *text) {
  if (text == nullptr) return nullptr;
  char *copy = strdup(text);
  if (copy == nullptr) die_errno("malloc");
  return copy;
}
