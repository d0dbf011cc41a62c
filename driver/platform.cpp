#include "driver/platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

uint64_t wall_clock_us() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

uint64_t process_cpu_us() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const struct timeval &t) { return (uint64_t)t.tv_sec * 1000000u + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

namespace {

// The three bands (idle, below normal, normal) as nice values.
int band_nice(uint32_t priority) {
  if (priority > 14) return 19;
  if (priority >= 8) return 10;
  return 0;
}

}  // namespace

// Linux keeps nice values per thread; the main thread's value is inherited
// by the threads it starts afterwards. Raising priority needs privileges, so
// a refusal is simply ignored.
void set_process_priority(uint32_t priority) {
  if (priority == 0) return;
  setpriority(PRIO_PROCESS, 0, band_nice(priority));
}

void set_thread_priority(uint32_t priority) {
  if (priority == 0) return;
  pid_t tid = (pid_t)syscall(SYS_gettid);
  setpriority(PRIO_PROCESS, (id_t)tid, band_nice(priority));
  if (priority > 14) {
    struct sched_param param = {};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
  }
}
