// Preloaded into a program under test: the file named by KESTREL_FILL_UP
// ("name:bytes") behaves like a file on a disk that is full once it holds
// that many bytes. Writes that reach the limit are cut short, later ones fail
// with ENOSPC, as a real file system does.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/preload_target.h"

namespace {

using write_function = ssize_t (*)(int, const void *, size_t);

}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t count) {
  static write_function real = (write_function)dlsym(RTLD_NEXT, "write");
  static const char *setting = getenv("KESTREL_FILL_UP");
  if (setting == nullptr || fd <= 2) return real(fd, data, count);
  const char *colon = strrchr(setting, ':');
  if (colon == nullptr || !is_target(fd, std::string(setting, colon - setting)))
    return real(fd, data, count);
  const off_t limit = (off_t)strtoull(colon + 1, nullptr, 10);
  struct stat st;
  if (fstat(fd, &st) != 0) return real(fd, data, count);
  if (st.st_size >= limit) {
    errno = ENOSPC;
    return -1;
  }
  if (st.st_size + (off_t)count > limit) count = (size_t)(limit - st.st_size);
  return real(fd, data, count);
}
