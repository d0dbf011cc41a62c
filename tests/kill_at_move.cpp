// Preloaded into a grid-client program under the client: the program is
// killed once, around the move of its temporary factors file onto the
// result's name. KESTREL_KILL_AT_MOVE is "before:MARK" or "after:MARK";
// the file MARK records that the kill happened, and later moves go through.
// With KESTREL_MOVE_EXDEV set instead, every such move fails as a rename
// across file systems does.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using rename_function = int (*)(const char *, const char *);

bool is_temporary_factors(const char *name) {
  const char *base = strrchr(name, '/');
  const std::string text = base != nullptr ? base + 1 : name;
  return text == "kefactors.txt.0" || text == "mefactors.txt.0";
}

// The mark, when this move is the one to die at.
const char *kill_mark(const char *when) {
  const char *setting = getenv("KESTREL_KILL_AT_MOVE");
  if (setting == nullptr || strncmp(setting, when, strlen(when)) != 0) return nullptr;
  const char *mark = setting + strlen(when);
  if (*mark != ':') return nullptr;
  mark++;
  const int fd = open(mark, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return nullptr;  // it happened already
  close(fd);
  return mark;
}

}  // namespace

extern "C" int rename(const char *from, const char *to) {
  static rename_function real = (rename_function)dlsym(RTLD_NEXT, "rename");
  if (!is_temporary_factors(from)) return real(from, to);
  if (getenv("KESTREL_MOVE_EXDEV") != nullptr) {
    errno = EXDEV;
    return -1;
  }
  if (kill_mark("before") != nullptr) kill(getpid(), SIGKILL);
  const int rc = real(from, to);
  if (kill_mark("after") != nullptr) kill(getpid(), SIGKILL);
  return rc;
}
