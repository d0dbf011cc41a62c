/*
 * Runs replace_file through one success and three failures, and checks the result, errno, the old
 * file and the temporary path after each. A table row names the fault, and the test body turns it
 * into a directory at the target, a temporary path inside a directory that does not exist, or a
 * callback that returns false. The rows share nothing, since each run makes its own directory
 * under /tmp and removes it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/replace_file.h"

namespace {

std::string contents(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling link would still count as a file left behind.
  return lstat(path.c_str(), &st) == 0;
}

enum class fault { none, writer, no_directory, onto_directory };

struct replace_case {
  const char *name;
  fault made;
  bool replaced;
  int error;  // errno when not replaced
};

const replace_case cases[] = {
    {"written", fault::none, true, 0},
    {"writer_fails", fault::writer, false, ENOSPC},
    {"temporary_cannot_be_made", fault::no_directory, false, ENOENT},
    {"rename_refused", fault::onto_directory, false, EISDIR},
};

class ReplaceFile : public testing::TestWithParam<replace_case> {};

// The old file stays whole unless the new one took its place, and no
// temporary file is left either way.
TEST_P(ReplaceFile, LeavesTheOldFileOrTheNewOneAndNoTemporary) {
  const replace_case &c = GetParam();
  char pattern[] = "/tmp/replace_file_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::string path = dir + "/file.txt";
  std::string temporary = path + ".new";
  if (c.made == fault::onto_directory) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // a directory is not replaced by a file
  } else {
    std::ofstream(path) << "old\n";
  }
  if (c.made == fault::no_directory) temporary = dir + "/missing/file.txt.new";
  bool synced = false;
  errno = 0;
  const bool replaced = replace_file(path.c_str(), temporary.c_str(), [&](FILE *file) {
    fputs("new line\n", file);
    if (c.made != fault::writer) return true;
    errno = ENOSPC;
    return false;
  }, &synced);
  // Saved at once, because the checks below make system calls of their own, and the lstat of a
  // missing temporary file sets errno.
  const int error = errno;
  EXPECT_EQ(replaced, c.replaced);
  EXPECT_FALSE(exists(temporary));
  if (c.replaced) {
    EXPECT_TRUE(synced);
    EXPECT_EQ(contents(path), "new line\n");
  } else {
    EXPECT_EQ(error, c.error);
    if (c.made != fault::onto_directory) {
      EXPECT_EQ(contents(path), "old\n");
    }
  }
  if (c.made == fault::onto_directory) rmdir(path.c_str());
  else unlink(path.c_str());
  // rmdir takes only an empty directory, so any other file left beside the target fails the test
  // here.
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceFile, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<replace_case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
