#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "driver/driver.h"
#include "driver/state.h"
#include "driver/host.h"
#include "driver/variant.h"

driver_settings settings;
run_state run;
const char *msg_prefix = "";
void (*before_exit)() = nullptr;

void print_stderr(const char *text) { fprintf(stderr, "%s", text); }

FILE *console() { return settings.quiet && !variant_grid ? stderr : stdout; }

void print_banner(FILE *stream) {
  static bool printed = false;
  if (printed) return;
  printed = true;
  fputs(program_banner, stream);
}

// Other threads may still be inside a device driver: flush every stream
// (the factors file among them) and leave without running destructors.
void exit_process(int status) {
  if (before_exit != nullptr) before_exit();
  fflush(nullptr);
  host_finish(status);
}

void die_errno(const char *label) {
  perror(label);
  exit_process(variant_grid ? -198 : 1);
}

char *xstrdup(const char *text) {
  if (text == nullptr) return nullptr;
  char *copy = strdup(text);
  if (copy == nullptr) die_errno("malloc");
  return copy;
}
