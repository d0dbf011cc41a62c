/*
 * A chain of write, flush, sync, close and rename, where the first failure skips the rename and
 * its errno is kept past the clean-up.
 */
#include "driver/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".".
std::string directory_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, slash - path);
}

}  // namespace

bool sync_directory(const char *path) {
  int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // EINVAL means the file system cannot sync a directory, which counts as success.
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return ok;
}

bool replace_file(const char *path, const char *temporary,
                  const std::function<bool(FILE *)> &write, bool *directory_synced) {
  FILE *file = fopen(temporary, "we");
  if (file == nullptr) return false;
  bool ok = write(file) && fflush(file) == 0 && fsync(fileno(file)) == 0 && !ferror(file);
  int error = errno;
  if (fclose(file) != 0 && ok) ok = false, error = errno;
  if (ok && rename(temporary, path) != 0) ok = false, error = errno;
  if (!ok) {
    unlink(temporary);
    errno = error;
    return false;
  }
  // The new file is already in place, so a failed sync here does not change the result.
  const bool synced = sync_directory(path);
  if (directory_synced != nullptr) *directory_synced = synced;
  return true;
}
