// The factors file: whole lines appended through one descriptor, every
// failed write and sync detected, an advisory lock against a second run in
// the same place, and the lines of a crashed run recognised on resume so
// that no factor is written twice.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "driver/driver.h"
#include "search/factors.h"
#include "search/params.h"

factor_output output;

namespace {

// Lines already in the file at or past the resume position: found again,
// they are counted but not written a second time.
std::unordered_set<std::string> written_before;

void report_write_failure(int error) {
  if (!output.failed)
    fprintf(stderr, "%sCannot write to factors file `%s': %s\n", msg_prefix, output.name,
            strerror(error));
  output.failed = true;
}

bool write_all(int fd, const char *text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text += n;
    length -= (size_t)n;
  }
  return true;
}

// A failed write may have left part of a line behind: cut it off again.
bool append(const char *line, size_t length) {
  if (output.fd < 0) return false;
  if (write_all(output.fd, line, length)) {
    output.size += length;
    return true;
  }
  int error = errno;
  if (ftruncate(output.fd, (off_t)output.size) != 0 && errno != EINVAL) error = errno;
  report_write_failure(error);
  return false;
}

// A run that died while writing can leave a torn last line; end it, so that
// it does not swallow the first line of this run.
void end_torn_line() {
  char last = '\n';
  if (output.size > 0 && pread(output.fd, &last, 1, (off_t)output.size - 1) == 1 && last != '\n')
    append("\n", 1);
}

}  // namespace

void factors_file_open(const char *name) {
  output.name = name;
  // Read access only serves to look at the last byte.
  output.fd = open(name, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (output.fd < 0 && errno == EACCES) output.fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (output.fd < 0) {
#if KESTREL_GRID
    fprintf(stderr, "%sCannot open temp factors file `%s'\n", msg_prefix, name);
#else
    fprintf(stderr, "%sCannot open factors file `%s'\n", msg_prefix, name);
#endif
    exit_process(-108);
  }
  if (flock(output.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    fprintf(stderr, "%sFactors file `%s' is in use by another run\n", msg_prefix, name);
    exit_process(1);
  }
  struct stat st;
  output.regular = fstat(output.fd, &st) == 0 && S_ISREG(st.st_mode);
  output.size = output.regular ? (uint64_t)st.st_size : 0;
  end_torn_line();
}

bool factors_file_empty() { return output.size == 0; }

bool factors_file_sync() {
  if (output.failed || output.fd < 0) return false;
  // Pipes and devices cannot be synced; nothing is lost by that.
  if (fsync(output.fd) != 0 && errno != EINVAL && errno != EROFS) report_write_failure(errno);
  return !output.failed;
}

void factors_file_close() {
  if (output.fd >= 0) {
    if (!output.failed && fsync(output.fd) != 0 && errno != EINVAL && errno != EROFS)
      report_write_failure(errno);
    close(output.fd);
  }
  output.fd = -1;
  written_before.clear();
}

bool factors_file_append(const char *text) { return append(text, strlen(text)); }

bool factors_file_move(const char *path) {
  if (rename(output.name, path) != 0) return false;
  const bool old_side = sync_directory(output.name);
  return sync_directory(path) && old_side;
}

void factors_file_note_written(uint64_t p, uint64_t pmax) {
  written_before.clear();
  // A device such as /dev/full reads as endless zeros.
  if (!output.regular) return;
  FILE *file = fopen(output.name, "r");
  if (file == nullptr) return;
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    char *end;
    uint64_t prime = strtoull(line, &end, 10);
    if (end != line && strncmp(end, " | ", 3) == 0 && prime >= p && prime < pmax)
      written_before.insert(line);
  }
  free(line);
  fclose(file);
}

void report_factor(uint64_t p, uint64_t k, uint32_t n, int c) {
  char line[96];
  const int length = snprintf(line, sizeof line, "%" PRIu64 " | %" PRIu64 "*2^%u%+d\n", p, k, n, c);
  std::lock_guard<std::mutex> lock(output.lock);
  line[length - 1] = '\0';
  const bool known = !written_before.empty() && written_before.erase(line) == 1;
  line[length - 1] = '\n';
  if (known || append(line, (size_t)length)) {
    if (params.print_factors) fputs(line, stdout);
  } else {
    fprintf(stderr, "%sUNSAVED: %s", msg_prefix, line);
    output.unsaved_count++;
  }
  output.factor_count++;
}
