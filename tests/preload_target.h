// For the preloaded libraries: whether a descriptor is open on the file of
// this base name.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

inline bool is_target(int fd, const std::string &name) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char *base = strrchr(path, '/');
  return name == (base != nullptr ? base + 1 : path);
}
