// The processors this test process may run on (its affinity mask).
#pragma once
#include <sched.h>

inline int processors_available() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}
