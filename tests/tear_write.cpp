// Preloaded into a program under test: the process dies in the middle of a
// write, as a crash or a power cut leaves a file. KESTREL_TEAR_WRITE is
// "name:count": the count-th write to the file of that base name puts down
// half of its bytes, and then the process is killed.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/preload_target.h"

namespace {

using write_function = ssize_t (*)(int, const void *, size_t);

std::atomic<long> writes{0};

}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t count) {
  static write_function real = (write_function)dlsym(RTLD_NEXT, "write");
  static const char *setting = getenv("KESTREL_TEAR_WRITE");
  if (setting == nullptr || fd <= 2 || count < 2) return real(fd, data, count);
  const char *colon = strrchr(setting, ':');
  if (colon == nullptr || !is_target(fd, std::string(setting, colon - setting)))
    return real(fd, data, count);
  if (++writes != strtol(colon + 1, nullptr, 10)) return real(fd, data, count);
  real(fd, data, count / 2);
  kill(getpid(), SIGKILL);
  pause();
  return -1;
}
