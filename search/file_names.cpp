// The run's files kept apart. Each is compared with every other by identity
// when both exist, else by the would-be path (the directory's identity and
// the base name): a file replaced through a rename, deleted or appended to
// under another file's name would destroy that file.
#include "search/file_names.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "driver/driver.h"
#include "driver/host.h"
#include "driver/variant.h"
#include "search/params.h"

namespace {

struct run_file {
  std::string name;
  const char *what;
  int owner;  // files of one owner cannot clash with each other
  bool read_only;
};

enum { by_driver, by_input, by_factors, by_unfactored };

std::vector<run_file> files;

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directory_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Two names for one device (/dev/null, a terminal) lose nothing.
bool one_device(const char *a, const std::string &b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b.c_str(), &sb) == 0 && same_file(sa, sb) &&
         S_ISCHR(sa.st_mode);
}

// Under the grid client a logical name stands for the file it resolves to.
std::string physical(const char *logical) {
  std::string path;
  return host_resolve(logical, &path) ? path : logical;
}

void list_files() {
  files.clear();
  // The next run would read factor lines or terms as its options.
  files.push_back({physical(config_file_name), "configuration file", by_driver, true});
  for (const auto &[name, what] : checkpoint_files()) files.push_back({name, what, by_driver, false});
  if (params.input != nullptr)
    files.push_back({physical(params.input), "input file", by_input, true});
  if (variant_grid)
    files.push_back({temporary_factors_name, "temporary factors file", by_factors, false});
  files.push_back({physical(params.factors), "factors file", by_factors, false});
  if (params.unfactored != nullptr) {
    files.push_back({params.unfactored, "unfactored file", by_unfactored, false});
    if (!special_file(params.unfactored))
      files.push_back({std::string(params.unfactored) + ".new", "temporary unfactored file",
                       by_unfactored, false});
  }
}

[[noreturn]] void refuse(const char *name, const char *what, const run_file &other) {
  std::string subject = what;
  subject[0] = (char)toupper((unsigned char)subject[0]);
  if (other.name == name)
    fprintf(stderr, "%s%s `%s' is the %s\n", msg_prefix, subject.c_str(), name, other.what);
  else
    fprintf(stderr, "%s%s `%s' is the %s `%s'\n", msg_prefix, subject.c_str(), name, other.what,
            other.name.c_str());
  exit_process(1);
}

}  // namespace

bool same_place(const char *a, int fd, const std::string &b) {
  struct stat sa, sb;
  if ((fd >= 0 ? fstat(fd, &sa) : stat(a, &sa)) == 0 && stat(b.c_str(), &sb) == 0)
    return same_file(sa, sb);
  return base_name(a) == base_name(b) && stat(directory_name(a).c_str(), &sa) == 0 &&
         stat(directory_name(b).c_str(), &sb) == 0 && same_file(sa, sb);
}

bool special_file(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

void refuse_clashing_files() {
  list_files();
  for (size_t j = 0; j < files.size(); j++) {
    for (size_t i = 0; i < j; i++) {
      const run_file &a = files[i], &b = files[j];
      if (a.owner == b.owner || (a.read_only && b.read_only)) continue;
      if (one_device(b.name.c_str(), a.name)) continue;
      if (same_place(b.name.c_str(), -1, a.name)) refuse(b.name.c_str(), b.what, a);
    }
  }
}

void refuse_clashes_of_open_file(const char *name, int fd) {
  for (const run_file &other : files) {
    if (other.owner == by_factors || one_device(name, other.name)) continue;
    if (same_place(name, fd, other.name)) refuse(name, "factors file", other);
  }
}
