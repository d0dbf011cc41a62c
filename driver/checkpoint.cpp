// The checkpoint file: the driver's line, then the application's line.
#include "driver/checkpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "driver/replace_file.h"
#include "driver/state.h"
#include "driver/variant.h"
#include "search/search.h"

namespace {

std::string temporary_name() { return std::string(settings.checkpoint_file_name) + ".new"; }
std::string lock_name() { return std::string(settings.checkpoint_file_name) + ".lock"; }

std::atomic<int> lock_fd{-1};  // two threads may end the process at once
bool lock_removable = false;    // this run made the lock file, or completed

// Removed while still held, so that a run that opened the file meanwhile
// sees that it no longer is the lock (lock_checkpoint compares).
void unlock_checkpoint() {
  const int fd = lock_fd.exchange(-1);
  if (fd < 0) return;
  if (lock_removable) unlink(lock_name().c_str());
  close(fd);
}

bool same_inode(int fd, const std::string &name) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && stat(name.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

bool write_lines(FILE *file, uint64_t p) {
  uint64_t count, sum;
  tally_totals(&count, &sum);
  const uint64_t pmin = settings.pmin;
  fprintf(file, "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
                ",checksum=0x%016" PRIx64 "\n",
          pmin, p, count, sum, pmin + p + count + sum);
  return search_write_checkpoint(file, p);
}

// The caller passes the error number because cleanup calls such as remove may change errno first.
checkpoint_result not_written(const char *name, int error) {
  fprintf(stderr, "\n%sCannot write checkpoint file %s: %s\n", msg_prefix, name, strerror(error));
  return checkpoint_result::not_written;
}

}  // namespace

// The suffix must not be null here; settle_settings sees to that before calling. The allocated
// name stays in settings for the rest of the run.
void make_checkpoint_name() {
  size_t size = strlen(checkpoint_name_format) + strlen(settings.checkpoint_suffix) + 1;
  char *name = (char *)malloc(size);
  if (name == nullptr) die_errno("malloc");
  snprintf(name, size, checkpoint_name_format, settings.checkpoint_suffix);
  settings.checkpoint_file_name = name;
}

// The checkpoint is replaced through a rename, so a lock on it would not
// last: a lock file beside it is held for the run's life. A crash leaves
// the file, unlocked, and the next run takes it over. Without locks (or
// without room for the file) a run goes on, as with the factors file.
void lock_checkpoint() {
  const std::string name = lock_name();
  for (int attempt = 0; attempt < 1000; attempt++) {
    bool created = true;
    int fd = open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0 && errno == ENOENT) continue;  // its holder removed it just now
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Held: by another run, which may have taken the file this run made.
      const int error = errno;
      if (created && error != EWOULDBLOCK) unlink(name.c_str());
      close(fd);
      if (error != EWOULDBLOCK) return;
      fprintf(stderr, "%sCheckpoint file `%s' is in use by another run\n", msg_prefix,
              settings.checkpoint_file_name);
      exit_process(1);
    }
    if (same_inode(fd, name)) {
      lock_fd = fd;
      lock_removable = created;
      before_exit = unlock_checkpoint;
      return;
    }
    close(fd);
  }
}

std::vector<std::pair<std::string, const char *>> checkpoint_files() {
  if (settings.checkpoint_file_name == nullptr) return {};
  return {{settings.checkpoint_file_name, "checkpoint file"},
          {temporary_name(), "temporary checkpoint file"},
          {lock_name(), "checkpoint lock file"}};
}

// The new file is complete on disk before it replaces the old one, so a
// crash at any moment leaves one whole checkpoint.
checkpoint_result write_checkpoint(uint64_t p) {
  bool refused = false;
  const auto write = [&](FILE *file) { return !(refused = !write_lines(file, p)); };
  if (replace_file(settings.checkpoint_file_name, temporary_name().c_str(), write))
    return checkpoint_result::written;
  if (!refused) return not_written(settings.checkpoint_file_name, errno);
  fprintf(stderr, "\n%sCheckpoint not written: factors were not saved\n", msg_prefix);
  return checkpoint_result::refused;
}

void delete_checkpoint() {
  remove(settings.checkpoint_file_name);
  remove(temporary_name().c_str());
  lock_removable = true;
}

// Tries this run's own file, then the fallback name. The count and sum bases change only when the
// whole checkpoint is accepted.
uint64_t read_checkpoint() {
  const char *name = settings.checkpoint_file_name;
  FILE *file = fopen(name, "r");
  if (file == nullptr) {
    name = fallback_checkpoint_name;
    file = fopen(name, "r");
    if (file == nullptr) return settings.pmin;
  }
  uint64_t pmin, p, count, sum, checksum;
  // The closing newline in the format skips white space, leaving the file at the application's
  // line. With fewer than five fields some variables stay unset, and the short-circuit tests below
  // then never read them.
  int fields = fscanf(file, "pmin=%" SCNu64 ",p=%" SCNu64 ",count=%" SCNu64 ",sum=0x%" SCNx64
                            ",checksum=0x%" SCNx64 "\n",
                      &pmin, &p, &count, &sum, &checksum);
  // A position at or past pmax may be a range already done (the run was
  // stopped between its last checkpoint and removing it): the application
  // knows whether it is this run's.
  bool usable = fields == 5 && pmin == settings.pmin && pmin < p;
  int accepted = usable ? search_read_checkpoint(file, p) : 0;
  fclose(file);
  if (accepted && pmin + p + count + sum == checksum) {
    fprintf(stderr, "%sResuming from checkpoint p=%" PRIu64 " in %s\n", msg_prefix, p, name);
    run.count_base = count;
    run.sum_base = sum;
    return p;
  }
  fprintf(stderr, "%sIgnoring invalid checkpoint in %s", msg_prefix, name);
  print_stderr(accepted ? " because the checksum failed.\n" : " because it couldn't be read.\n");
  // The application has already taken in its line by the time the checksum is compared, so it must
  // be told to drop that state.
  if (accepted) search_forget_checkpoint();
  return settings.pmin;
}
