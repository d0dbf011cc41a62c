// The factors file: whole lines appended through one descriptor, every
// failed write and sync detected, an advisory lock against a second run in
// the same place, and the lines of a crashed run recognised on resume so
// that no factor is written twice, the start of a line it tore cut off.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>

#include "driver/driver.h"
#include "driver/replace_file.h"
#include "driver/variant.h"
#include "search/audit.h"
#include "search/factors.h"
#include "search/file_names.h"
#include "search/params.h"
#include "search/unfactored.h"

factor_output output;

namespace {

// Lines already in the file at or past the resume position: found again,
// they are counted but not written a second time.
std::unordered_set<std::string> written_before;

// Set when a write to a pipe nobody reads was given up on a stop.
constexpr int given_up = -1;

void report_write_failure(int error) {
  if (!output.failed)
    fprintf(stderr, "%sCannot write to factors file `%s': %s\n", msg_prefix, output.name,
            error == given_up ? "nothing read the lines before the stop" : strerror(error));
  output.failed = true;
}

// A pipe whose reader has gone: a failed write to report, rather than an
// end by SIGPIPE with the lines unaccounted for.
ssize_t write_once(int fd, const char *text, size_t length) {
  if (output.regular) return write(fd, text, length);
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const ssize_t n = write(fd, text, length);
  const int error = errno;
  if (n < 0 && error == EPIPE && !sigismember(&before, SIGPIPE)) {
    const struct timespec now = {0, 0};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return n;
}

// A full pipe (the descriptor does not block): wait for its reader, but
// not past a stop, which must end the run within seconds. Said once, as a
// run that stalls on its reader otherwise looks hung.
bool wait_for_room(int fd) {
  static bool told = false;
  if (!told)
    fprintf(stderr, "%sFactors file `%s' is full: waiting for its reader\n", msg_prefix, output.name);
  told = true;
  for (;;) {
    if (stop_overdue()) {
      errno = given_up;
      return false;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    const int ready = poll(&p, 1, 100);
    if (ready > 0) return true;  // room, or an error the write will tell
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const char *text, size_t length) {
  while (length > 0) {
    ssize_t n = write_once(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for_room(fd)) continue;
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

// The text after the last line feed, when it is no longer than a factor
// line can be (*longer tells when it is); false when it cannot be read.
bool read_tail(std::string *tail, bool *longer) {
  char buffer[128];
  const size_t span = (size_t)std::min<uint64_t>(output.size, sizeof buffer);
  if (pread(output.fd, buffer, span, (off_t)(output.size - span)) != (ssize_t)span) return false;
  size_t start = span;
  while (start > 0 && buffer[start - 1] != '\n') start--;
  *longer = start == 0 && span < output.size;
  tail->assign(buffer + start, span - start);
  return true;
}

// A run that died while writing can leave a torn last line. The start of
// a factor line is cut off: its factor lies past the last checkpoint and is
// found again. A whole line lacking only its line feed, or text of another
// kind, gets the line feed, so that it does not swallow this run's first
// line; so does a file that cannot be read back (an empty line is harmless).
void end_torn_line() {
  if (output.size == 0) return;
  std::string tail;
  bool longer = false;
  if (!read_tail(&tail, &longer)) {
    append("\n", 1);
    return;
  }
  if (tail.empty()) return;
  if (!longer && starts_factor_line(tail.data(), tail.size()) &&
      ftruncate(output.fd, (off_t)(output.size - tail.size())) == 0) {
    output.size -= tail.size();
    return;
  }
  append("\n", 1);
}

[[noreturn]] void cannot_open(const char *name, const char *why) {
  fprintf(stderr, "%sCannot open %sfactors file `%s'%s\n", msg_prefix,
          variant_grid ? "temp " : "", name, why);
  exit_process(-108);
}

// A pipe or a device is opened for writing only, so that the program is
// never the reader of its own lines; a FIFO without a reader is refused.
int open_special(const char *name) {
  int fd = open(name, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO) cannot_open(name, ": no process reads it");
  return fd;
}

}  // namespace

void factors_file_open(const char *name) {
  output.name = name;
  struct stat st;
  if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
    output.fd = open_special(name);
  } else {
    // Read access only serves to look at the last byte.
    output.fd = open(name, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (output.fd < 0 && errno == EACCES) output.fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (output.fd < 0) cannot_open(name, "");
  // A file created through a dangling symbolic link shows only now.
  refuse_clashes_of_open_file(name, output.fd);
  if (flock(output.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    fprintf(stderr, "%sFactors file `%s' is in use by another run\n", msg_prefix, name);
    exit_process(1);
  }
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

namespace {

bool copy_contents(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    if (!write_all(to, buffer, (size_t)n)) return false;
  }
}

// A rename cannot cross file systems: the file is copied to a temporary
// name beside path, synced and renamed there, so that path holds the whole
// file or none. The temporary file goes only once path is durable: a crash
// before leaves it for the next run, which moves it again.
bool copy_onto(const char *path) {
  const int from = open(output.name, O_RDONLY | O_CLOEXEC);
  if (from < 0) return false;
  bool synced = false;
  const bool copied = replace_file(
      path, (std::string(path) + ".0").c_str(),
      [from](FILE *to) { return copy_contents(from, fileno(to)); }, &synced);
  const int error = errno;
  close(from);
  errno = error;
  if (!copied || !synced) return false;
  unlink(output.name);
  sync_directory(output.name);
  return true;
}

}  // namespace

bool factors_file_move(const char *path) {
  if (rename(output.name, path) != 0) return errno == EXDEV && copy_onto(path);
  const bool old_side = sync_directory(output.name);
  return sync_directory(path) && old_side;
}

void factors_file_each_line(const std::function<void(char *line, size_t length)> &visit) {
  // A device such as /dev/full reads as endless zeros.
  if (!output.regular) return;
  FILE *file = fopen(output.name, "r");
  if (file == nullptr) return;
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) > 0) {
    // Another tool may have ended its lines with CR LF.
    if (line[length - 1] == '\n') line[--length] = '\0';
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    visit(line, (size_t)length);
  }
  free(line);
  fclose(file);
}

void factors_file_note_written(uint64_t p, uint64_t pmax) {
  written_before.clear();
  factors_file_each_line([&](char *line, size_t) {
    char *end;
    uint64_t prime = strtoull(line, &end, 10);
    if (end != line && strncmp(end, " | ", 3) == 0 && prime >= p && prime < pmax)
      written_before.insert(line);
  });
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
  unfactored_note(k, n);
}
