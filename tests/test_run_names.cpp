// The names of a run's files: none may be another (under another spelling,
// through a link, or as the temporary a file is replaced through), and a
// FIFO or a device given as the unfactored file is written in place, never
// replaced. Each refusal comes before anything is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <primesieve.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/search_runs.h"

namespace {

using u128 = unsigned __int128;

bool contains(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// One header line and one term, k=5 and n=100, in the layout that newpgen_text writes further
// down.
const std::string terms = "1000:P:1:2:1\n5 100\n";
const std::string old_line = "1000000000000037 | 5*2^100+1\n";

// Every entry of the directory with its type and, for a plain file, its text.
std::map<std::string, std::string> snapshot(const scratch_dir &dir) {
  std::map<std::string, std::string> seen;
  for (const std::string &name : dir.list()) {
    struct stat st;
    lstat(dir.file(name).c_str(), &st);
    // The inode number shows a file that was replaced by another with the same text. Other entries
    // are recorded by type alone, since opening a FIFO for reading would block while it has no
    // writer.
    if (S_ISREG(st.st_mode))
      seen[name] = "file " + std::to_string(st.st_ino) + ": " + dir.read(name);
    else
      seen[name] = "type " + std::to_string(st.st_mode & S_IFMT);
  }
  return seen;
}

struct clash_case {
  const char *name;
  std::function<void(const scratch_dir &)> prepare;  // besides terms.txt
  strings options;
  // 1 when two names clash, and -108 & 0xff, which is 148, when the unfactored file cannot be
  // opened.
  int status;
  std::string message;
};

TEST(RunNames, ClashesAreRefusedBeforeAnythingIsWritten) {
  auto with = [](const std::string &name, const std::string &text) {
    return [=](const scratch_dir &d) { d.write(name, text); };
  };
  // The arguments below pass -p as 1e15, hence the checkpoint name kecheck1e15.txt and its .new
  // and .lock companions. Rows without -f clash with kefactors.txt, the factors file used by
  // default. Several rows name files that do not exist yet, so comparing inodes alone could not
  // find the clash.
  const clash_case cases[] = {
      {"factors file under another spelling", with("kefactors.txt", old_line),
       {"-i", "terms.txt", "-f", "kefactors.txt", "--unfactored=./kefactors.txt"}, 1,
       "Unfactored file `./kefactors.txt' is the factors file `kefactors.txt'\n"},
      {"factors file not there yet, another spelling", nullptr,
       {"-i", "terms.txt", "--unfactored=./kefactors.txt"}, 1,
       "Unfactored file `./kefactors.txt' is the factors file `kefactors.txt'\n"},
      {"neither there yet, through a subdirectory",
       [](const scratch_dir &d) { mkdir(d.file("sub").c_str(), 0755); },
       {"-i", "terms.txt", "-f", "sub/../out.txt", "--unfactored=out.txt"}, 1,
       "Unfactored file `out.txt' is the factors file `sub/../out.txt'\n"},
      {"factors file is the unfactored file's temporary", with("out.txt.new", old_line),
       {"-i", "terms.txt", "-f", "out.txt.new", "--unfactored=out.txt"}, 1,
       "Temporary unfactored file `out.txt.new' is the factors file\n"},
      {"input file is the unfactored file's temporary", with("t.txt.new", terms),
       {"-i", "t.txt.new", "--unfactored=t.txt"}, 1,
       "Temporary unfactored file `t.txt.new' is the input file\n"},
      {"unfactored file is the input file", nullptr, {"-i", "terms.txt", "--unfactored=terms.txt"},
       1, "Unfactored file `terms.txt' is the input file\n"},
      {"unfactored file is a hard link of the factors file",
       [](const scratch_dir &d) {
         // The file has to exist before link can give it a second name. The two names then share
         // an inode, and no comparison of the paths would show it.
         d.write("kefactors.txt", old_line);
         link(d.file("kefactors.txt").c_str(), d.file("hard.txt").c_str());
       },
       {"-i", "terms.txt", "--unfactored=hard.txt"}, 1,
       "Unfactored file `hard.txt' is the factors file `kefactors.txt'\n"},
      {"unfactored file is the checkpoint", nullptr,
       {"-i", "terms.txt", "--unfactored=kecheck1e15.txt"}, 1,
       "Unfactored file `kecheck1e15.txt' is the checkpoint file\n"},
      {"unfactored file is the checkpoint's lock", nullptr,
       {"-i", "terms.txt", "--unfactored=kecheck1e15.txt.lock"}, 1,
       "Unfactored file `kecheck1e15.txt.lock' is the checkpoint lock file\n"},
      {"factors file is the input file", nullptr, {"-i", "terms.txt", "-f", "terms.txt"}, 1,
       "Factors file `terms.txt' is the input file\n"},
      {"factors file links to the input file",
       [](const scratch_dir &d) { symlink("terms.txt", d.file("link.txt").c_str()); },
       {"-i", "terms.txt", "-f", "link.txt"}, 1,
       "Factors file `link.txt' is the input file `terms.txt'\n"},
      {"factors file is the checkpoint's lock", with("kecheck1e15.txt.lock", old_line),
       {"-i", "terms.txt", "-f", "kecheck1e15.txt.lock"}, 1,
       "Factors file `kecheck1e15.txt.lock' is the checkpoint lock file\n"},
      {"factors file is the configuration file", nullptr, {"-i", "terms.txt", "-f", "keconfig.txt"},
       1, "Factors file `keconfig.txt' is the configuration file\n"},
      {"unfactored file is the configuration file", with("keconfig.txt", "quiet\n"),
       {"-i", "terms.txt", "--unfactored=keconfig.txt"}, 1,
       "Unfactored file `keconfig.txt' is the configuration file\n"},
      {"input file is the checkpoint", with("kecheck1e15.txt", terms), {"-i", "kecheck1e15.txt"}, 1,
       "Input file `kecheck1e15.txt' is the checkpoint file\n"},
      {"input file is the temporary checkpoint", with("kecheck1e15.txt.new", terms),
       {"-i", "kecheck1e15.txt.new"}, 1,
       "Input file `kecheck1e15.txt.new' is the temporary checkpoint file\n"},
      // Not plain files.
      {"one FIFO for two files", [](const scratch_dir &d) { mkfifo(d.file("pipe").c_str(), 0644); },
       {"-i", "terms.txt", "-f", "pipe", "--unfactored=pipe"}, 1,
       "Unfactored file `pipe' is the factors file\n"},
      {"FIFO that no process reads",
       [](const scratch_dir &d) { mkfifo(d.file("rest").c_str(), 0644); },
       {"-i", "terms.txt", "--unfactored=rest"}, -108 & 0xff,
       "Cannot open unfactored file `rest': no process reads it\n"},
      {"a directory", [](const scratch_dir &d) { mkdir(d.file("rest").c_str(), 0755); },
       {"-i", "terms.txt", "--unfactored=rest"}, -108 & 0xff,
       "Cannot open unfactored file `rest': Is a directory\n"},
  };
  for (const clash_case &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    dir.write("terms.txt", terms);
    if (c.prepare) c.prepare(dir);
    const std::map<std::string, std::string> before = snapshot(dir);
    // The range is only 1000000 wide, so a run that is wrongly accepted still ends soon.
    strings args = {"kestrel-cl", "-p", "1e15", "-P", "1000000001000000"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const process_result r = run_process(KESTREL_CL_PATH, args, dir, device_env);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(contains(r.err, "Sieve started")) << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "initialized")) << r.out;
    // Compares names, types, inodes and texts at once, so a lock file or temporary left behind
    // fails as well.
    EXPECT_EQ(snapshot(dir), before) << "a file was made, changed or replaced";
    // rmdir removes the directories that some rows make. Where rest is a FIFO or nothing is there,
    // it fails without effect.
    rmdir(dir.file("sub").c_str());
    rmdir(dir.file("rest").c_str());
  }
}

// The rectangle of the input file runs, whose device program is cached.
const uint64_t pmin = plus_box.pmin, pmax = plus_box.pmax;

struct term {
  uint64_t k;
  uint32_t n;
};

// Whether a prime of [pmin, pmax) divides k*2^n+1, in exact arithmetic.
bool has_divisor(const term &t) {
  primesieve_iterator it;
  primesieve_init(&it);
  // The first prime returned is the first one not below pmin; pmax is only a hint for how far to
  // sieve, so the loop has to test p < pmax itself.
  primesieve_jump_to(&it, pmin, pmax);
  bool found = false;
  for (uint64_t p = primesieve_next_prime(&it); p < pmax && !found; p = primesieve_next_prime(&it)) {
    u128 x = 1, b = 2;
    // Square and multiply: b runs through 2, 4, 16 and so on modulo p, and x takes the powers
    // whose bit is set in n. For n=5, binary 101, x becomes 2 and then 2*16=32. Both factors fit
    // in 64 bits, so the 128-bit products cannot overflow.
    for (uint32_t e = t.n; e; e >>= 1, b = b * b % p)
      if (e & 1) x = x * b % p;
    found = ((u128)t.k % p * x + 1) % p == 0;
  }
  // A divisor ends the loop through found instead of a return, so the iterator's memory is
  // released on both ways out.
  primesieve_free_iterator(&it);
  return found;
}

// Three terms, the first divisible by a prime of the range.
std::vector<term> listed_terms() {
  // Takes the first divisor of a +1 term that leaves room in the box for n+1 and k+2; nmax is
  // excluded and kmax included. The two neighbours are not checked for divisors here, and the list
  // is empty when nothing fits.
  for (const divisor &d : all_divisors(plus_box))
    if (d.c == 1 && d.n + 1 < plus_box.nmax && d.k + 2 <= plus_box.kmax)
      return {{d.k, d.n}, {d.k, d.n + 1}, {d.k + 2, d.n}};
  return {};
}

std::string newpgen_text(const std::vector<term> &list) {
  std::string text = "1000:P:1:2:1\n";
  for (const term &t : list) text += std::to_string(t.k) + " " + std::to_string(t.n) + "\n";
  return text;
}

// Ends when read returns -1 with EAGAIN, so the descriptor must be non-blocking.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, (size_t)n);
  return text;
}

child_process start_search(const scratch_dir &dir, const std::string &unfactored) {
  return start_process(KESTREL_CL_PATH,
                       {"kestrel-cl", "-p", std::to_string(pmin), "-P", std::to_string(pmax), "-q",
                        "-i", "terms.txt", "--unfactored=" + unfactored},
                       dir, device_env);
}

TEST(RunNames, FifoAsTheUnfactoredFileIsWrittenInPlace) {
  const std::vector<term> list = listed_terms();
  ASSERT_EQ(list.size(), 3u);
  std::vector<term> remaining;
  for (const term &t : list)
    if (!has_divisor(t)) remaining.push_back(t);
  // Exactly one term must go, which matches the "2 terms remain of 3" expected below. If a
  // neighbour had a divisor too, the test would stop here.
  ASSERT_EQ(remaining.size(), list.size() - 1);
  scratch_dir dir;
  dir.write("terms.txt", newpgen_text(list));
  ASSERT_EQ(mkfifo(dir.file("rest").c_str(), 0644), 0);
  // The test reads (and holds a writer, so that it never sees an end).
  const int fd = open(dir.file("rest").c_str(), O_RDWR | O_NONBLOCK);
  child_process child = start_search(dir, "rest");
  std::string text;
  for (bool ended = false; !ended;) {
    // Checked before draining, so text written just before the exit is still read in the same
    // round.
    ended = child_ended(child);
    text += drain(fd);
    struct pollfd p = {fd, POLLIN, 0};
    if (!ended) poll(&p, 1, 50);
  }
  const process_result r = wait_process(child);
  text += drain(fd);
  close(fd);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "2 terms remain of 3\n")) << r.err;
  // Compared as a whole, so the header, the order of the terms and a single writing all count.
  EXPECT_EQ(text, newpgen_text(remaining));
  struct stat st;
  ASSERT_EQ(lstat(dir.file("rest").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  EXPECT_FALSE(dir.exists("rest.new"));
}

// The link stays a link; its target, existing or not, gets the terms.
TEST(RunNames, LinkedUnfactoredFileIsWrittenAtItsTarget) {
  const std::vector<term> list = listed_terms();
  std::vector<term> remaining;
  for (const term &t : list)
    if (!has_divisor(t)) remaining.push_back(t);
  for (const bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "target exists" : "dangling link");
    scratch_dir dir;
    dir.write("terms.txt", newpgen_text(list));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    if (target_exists) dir.write("sub/real.txt", "old\n");
    // A relative target is resolved from the directory of its link: rest leads to sub/link, and
    // that leads to sub/real.txt. Resolving the second step from the working directory would give
    // real.txt beside terms.txt instead.
    ASSERT_EQ(symlink("real.txt", dir.file("sub/link").c_str()), 0);
    ASSERT_EQ(symlink("sub/link", dir.file("rest").c_str()), 0);
    const process_result r = wait_process(start_search(dir, "rest"));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(dir.file("rest").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    EXPECT_EQ(dir.read("sub/real.txt"), newpgen_text(remaining));
    // A temporary could be left beside the link or beside its target, so both places are checked.
    EXPECT_FALSE(dir.exists("rest.new") || dir.exists("sub/real.txt.new"));
  }
}

// The two devices give both outcomes. /dev/null accepts the terms and the run ends with 0, while
// /dev/full fails writes with ENOSPC, which must be reported and end the run with 148. In both
// cases the link has to survive.
TEST(RunNames, DeviceAsTheUnfactoredFileIsNeverReplaced) {
  // Through a link in the scratch directory, so that what would be
  // replaced is the link, not the device.
  const struct {
    const char *device;
    int status;
    const char *message;
  } cases[] = {
      {"/dev/null", 0, "2 terms remain of 3\n"},
      {"/dev/full", -108 & 0xff, "Cannot write unfactored file `device': No space left on device\n"},
  };
  const std::vector<term> list = listed_terms();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.device);
    scratch_dir dir;
    dir.write("terms.txt", newpgen_text(list));
    ASSERT_EQ(symlink(c.device, dir.file("device").c_str()), 0);
    const process_result r = wait_process(start_search(dir, "device"));
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    // Nothing can be read back from these devices, so the message is the evidence of what the run
    // did with the terms.
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(dir.file("device").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the device's link was replaced";
    EXPECT_FALSE(dir.exists("device.new"));
  }
}

}  // namespace
