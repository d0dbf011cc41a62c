// The checkpoint file: the driver's line, then the application's line.
#include "driver/checkpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "driver/state.h"
#include "driver/variant.h"
#include "search/search.h"

namespace {

std::string temporary_name() { return std::string(settings.checkpoint_file_name) + ".new"; }

std::string directory_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, slash - path);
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

checkpoint_result not_written(const char *name, int error) {
  fprintf(stderr, "\n%sCannot write checkpoint file %s: %s\n", msg_prefix, name, strerror(error));
  return checkpoint_result::not_written;
}

}  // namespace

bool sync_directory(const char *path) {
  int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return ok;
}

void make_checkpoint_name() {
  size_t size = strlen(checkpoint_name_format) + strlen(settings.checkpoint_suffix) + 1;
  char *name = (char *)malloc(size);
  if (name == nullptr) die_errno("malloc");
  snprintf(name, size, checkpoint_name_format, settings.checkpoint_suffix);
  settings.checkpoint_file_name = name;
}

// The new file is complete on disk before it replaces the old one, so a
// crash at any moment leaves one whole checkpoint.
checkpoint_result write_checkpoint(uint64_t p) {
  std::string temporary = temporary_name();
  FILE *file = fopen(temporary.c_str(), "w");
  if (file == nullptr) return not_written(settings.checkpoint_file_name, errno);
  if (!write_lines(file, p)) {
    fclose(file);
    remove(temporary.c_str());
    fprintf(stderr, "\n%sCheckpoint not written: factors were not saved\n", msg_prefix);
    return checkpoint_result::refused;
  }
  bool ok = fflush(file) == 0 && fsync(fileno(file)) == 0 && !ferror(file);
  int error = errno;
  if (fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temporary.c_str(), settings.checkpoint_file_name) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    remove(temporary.c_str());
    return not_written(settings.checkpoint_file_name, error);
  }
  sync_directory(settings.checkpoint_file_name);
  return checkpoint_result::written;
}

void delete_checkpoint() {
  remove(settings.checkpoint_file_name);
  remove(temporary_name().c_str());
}

uint64_t read_checkpoint() {
  const char *name = settings.checkpoint_file_name;
  FILE *file = fopen(name, "r");
  if (file == nullptr) {
    name = fallback_checkpoint_name;
    file = fopen(name, "r");
    if (file == nullptr) return settings.pmin;
  }
  uint64_t pmin, p, count, sum, checksum;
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
  if (accepted) search_forget_checkpoint();
  return settings.pmin;
}
