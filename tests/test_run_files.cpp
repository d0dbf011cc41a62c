// The files a run keeps beside its search: a checkpoint left by another
// run, a factors file at the checkpoint's names, a FIFO or a device as the
// factors file, factors files written by other tools, damaged checkpoints.
// Each row runs kestrel-cl on a small rectangle and checks its factors
// against the brute force, or its refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "tests/oracle.h"
#include "tests/search_runs.h"

namespace {

// Half a second of work with a few dozen factors.
const rectangle small = {"small", false, 1, 20000000000000000ull, 20000000000400000ull, 1,
                         200000000000ull, 64, 3000, 2, 1, {}, {}, 0};
const std::string checkpoint = "kecheck20000000000000000.txt";
const std::string ignored = "Ignoring invalid checkpoint in " + checkpoint + " because ";
// Within the range, past it, and past the end of a run that stopped at 2e16+2e5.
const uint64_t inside = 20000000000200001ull, beyond = 20000000000800001ull,
               past_short = 20000000000262145ull, short_pmax = 20000000000200000ull;

bool contains(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// Takes the half-open interval [from, to). strtoull reads the prime at the start of a line and
// stops at the first character that is not a digit.
std::vector<std::string> lines_between(uint64_t from, uint64_t to) {
  std::vector<std::string> lines;
  for (const std::string &line : reference(small)) {
    const uint64_t p = strtoull(line.c_str(), nullptr, 10);
    if (p >= from && p < to) lines.push_back(line);
  }
  return lines;
}

std::string text_of(const std::vector<std::string> &lines, const char *end = "\n") {
  std::string text;
  for (const std::string &line : lines) text += line + end;
  return text;
}

// The driver's line for position p of a run that stopped there, with a
// range that ended at pmax.
std::string driver_line(uint64_t p, uint64_t pmax) {
  // The tally ends at pmax even when the position lies past it: for p=20000000000262145 and
  // pmax=20000000000200000 the primes between the two are not counted.
  const prime_tally t = odd_primes_between(small.pmin, std::min(p, pmax));
  char line[256];
  // This checksum is the plain 64-bit sum of pmin, p, count and sum, so changing one of the four
  // alone makes the line invalid.
  snprintf(line, sizeof line,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\n",
           small.pmin, p, t.count, t.sum, small.pmin + p + t.count + t.sum);
  return line;
}

// Has to describe the same search as small, or the rows that expect a resume would fail. The
// factor count is the only conversion, so both line builders can share the text. Note
// kmax=200000000001 against 200000000000 in the rectangle.
const char *fields = "nmin=64,nmax=3000,factor_count=%zu,kmin=1,kmax=200000000001,modulus=2,"
                     "modshift=1,form=+1";

// Has no pmax, checksum or factors file name. The cases expect such a line to resume inside the
// range, but to be rejected when its position lies past pmax.
std::string old_line(size_t factor_count) {
  char line[256];
  snprintf(line, sizeof line, fields, factor_count);
  return line + std::string("\n");
}

// The current line: its checksum is FNV-1a over the line without the
// checksum field.
std::string app_line(size_t factor_count, uint64_t pmax, const std::string &factors) {
  char head[320];
  // n is the length written so far, so the next call overwrites the terminating null and continues
  // the same string.
  int n = snprintf(head, sizeof head, fields, factor_count);
  snprintf(head + n, sizeof head - n, ",pmax=%" PRIu64, pmax);
  const std::string tail = ",factors=" + factors;
  uint64_t h = 0xcbf29ce484222325ull;
  // The hash runs over head and tail as if they were adjacent, though the checksum field is put
  // between them below, and it leaves out the newline. Reading bytes as unsigned char keeps values
  // above 127 from being sign-extended before the xor.
  for (unsigned char c : std::string(head) + tail) h = (h ^ c) * 0x100000001b3ull;
  char checksum[40];
  snprintf(checksum, sizeof checksum, ",checksum=0x%016" PRIx64, h);
  return head + std::string(checksum) + tail + "\n";
}

// The same line with a factor count one higher, its checksum left alone.
std::string edited_count(std::string line) {
  // 13 is the length of "factor_count=", so at is the first digit and end the comma after the
  // last. "factor_count=12," becomes "factor_count=13,", and going from 9 to 10 may lengthen the
  // line.
  const size_t at = line.find("factor_count=") + 13, end = line.find(',', at);
  return line.replace(at, end - at, std::to_string(std::stoul(line.substr(at, end - at)) + 1));
}

enum class how { plain, fifo_reader, full_fifo, write_only };

// One row of the table: prepare fills the scratch directory, run_case runs the program as mode
// says, and the remaining members are what the test loop compares.
struct run_file_case {
  const char *name;
  std::function<void(const scratch_dir &)> prepare;
  strings args;          // besides the rectangle and -q
  how mode;
  // Only the low eight bits of an exit status reach the parent, so -108 & 0xff is 148. Status 1
  // marks a refused name and also turns on the checks that nothing was written.
  int status;            // exit status; -1: ended by SIGTERM
  std::string message;   // expected on standard error, "" for none
  std::string factors;   // where the lines go, "" when nowhere
  std::string kept;      // what the file must still begin with
  int64_t found;         // "Found N", -1 when not reached or not checked
};

struct outcome {
  process_result r;
  std::string factors_text;
};

// Relies on a non-blocking descriptor. While a writer is open, read on an empty FIFO returns -1
// with EAGAIN, which ends the loop; a blocking descriptor would hang here.
std::string fifo_text(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, (size_t)n);
  return text;
}

// The test holds the FIFO open for reading (and writing, so that it never
// sees an end) and reads whatever the run writes.
outcome run_with_reader(const scratch_dir &dir, const strings &args, const std::string &name) {
  // Must be open before the child starts, because a run whose FIFO has no reader refuses it, as
  // another row checks.
  const int fd = open(dir.file(name).c_str(), O_RDWR | O_NONBLOCK);
  child_process child = start(small, dir, args);
  outcome o;
  for (bool ended = false; !ended;) {
    // The end is asked for before the FIFO is read, so the last round still collects what was
    // written before the exit. The 50 ms limit on poll bounds how late the end of a silent child
    // is noticed.
    ended = child_ended(child);
    o.factors_text += fifo_text(fd);
    struct pollfd p = {fd, POLLIN, 0};
    if (!ended) poll(&p, 1, 50);
  }
  o.r = wait_process(child);
  o.factors_text += fifo_text(fd);
  close(fd);
  return o;
}

// A FIFO whose reader takes nothing: once the run waits for room, a stop
// must still end it within seconds.
outcome run_into_full_fifo(const scratch_dir &dir, const strings &args, const std::string &name) {
  const int fd = open(dir.file(name).c_str(), O_RDWR | O_NONBLOCK);
  const std::string block(4096, '\n');
  while (write(fd, block.data(), block.size()) > 0) {}
  // A non-blocking write of 4096 bytes goes into the pipe whole or not at all, so the loop above
  // can stop with some room left. Single bytes use that up; otherwise the run's first short lines
  // could still fit and it would not have to wait.
  while (write(fd, "\n", 1) > 0) {}
  child_process child = start(small, dir, args);
  outcome o;
  // Only after this message is the run known to be waiting, so a signal sent earlier would test
  // something else. A failed expectation does not return, so the child is still stopped and waited
  // for.
  const bool waiting = wait_for_stderr(child, "is full: waiting for its reader\n", 120);
  EXPECT_TRUE(waiting) << read_file(child.err_path);
  kill(child.pid, SIGTERM);
  EXPECT_TRUE(ended_within(child, 60)) << "the stop did not end the run";
  o.r = wait_process(child);
  o.factors_text = fifo_text(fd);
  close(fd);
  return o;
}

// A factors file the run may write but not read. Root reads any file, so it
// runs the program without that power.
outcome run_write_only(const scratch_dir &dir, const strings &more, const std::string &name) {
  chmod(dir.file(name).c_str(), 0200);
  strings args = options_of(small);
  args.insert(args.end(), more.begin(), more.end());
  std::string path = KESTREL_CL_PATH;
  if (geteuid() == 0) {
    args[0] = KESTREL_CL_PATH;
    // setpriv runs the first argument after its options, which is why args[0] was changed from a
    // name to the program's path. Without these two capabilities root is held to the file's 0200
    // mode like any other owner.
    args.insert(args.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search"});
    path = "/usr/bin/setpriv";
  }
  outcome o;
  o.r = run_process(path, args, dir, device_env);
  // Readable again before dir.read, since a test that does not run as root could not read the file
  // either.
  chmod(dir.file(name).c_str(), 0600);
  o.factors_text = dir.read(name);
  return o;
}

outcome run_case(const run_file_case &c, const scratch_dir &dir) {
  strings args = c.args;
  args.push_back("-q");
  switch (c.mode) {
    case how::fifo_reader: return run_with_reader(dir, args, c.factors);
    case how::full_fifo: return run_into_full_fifo(dir, args, c.factors);
    case how::write_only: return run_write_only(dir, args, c.factors);
    case how::plain: break;
  }
  outcome o;
  o.r = run(small, dir, args);
  // Reads back only a file inside the scratch directory; an empty name or an absolute path leaves
  // factors_text empty.
  if (!c.factors.empty() && c.factors[0] != '/' && dir.exists(c.factors))
    o.factors_text = dir.read(c.factors);
  return o;
}

std::vector<std::string> unsaved_lines(const std::string &err) {
  std::vector<std::string> lines;
  // rfind with position 0 matches only at the start of the line, and 9 is the length of "UNSAVED:
  // ".
  for (const std::string &line : sorted_lines(err))
    if (line.rfind("UNSAVED: ", 0) == 0) lines.push_back(line.substr(9));
  return lines;
}

// Stopped with lines it could not write: each line of the reference at most
// once, in the FIFO or reported unsaved.
void expect_nothing_lost_in_silence(const outcome &o, const std::vector<std::string> &expected) {
  EXPECT_EQ(o.r.signal, SIGTERM) << o.r.err;
  std::vector<std::string> lines = unsaved_lines(o.r.err);
  EXPECT_FALSE(lines.empty()) << o.r.err;
  for (const std::string &line : factor_lines_of_stdout(o.factors_text)) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
  // std::includes needs both ranges sorted, as adjacent_find above needs equal lines side by side.
  // The run was stopped early, so reference lines may be absent here, but a line that is not in
  // the reference fails.
  EXPECT_TRUE(std::includes(expected.begin(), expected.end(), lines.begin(), lines.end()));
  EXPECT_TRUE(contains(o.r.err, std::to_string(unsaved_lines(o.r.err).size()) + " factor")) << o.r.err;
}

TEST(RunFiles, EachFaultAndItsNeighbours) {
  const std::vector<std::string> expected = reference(small);
  ASSERT_GE(expected.size(), 10u);
  const size_t whole = expected.size();
  const std::vector<std::string> below = lines_between(small.pmin, inside),
                                 below_short = lines_between(small.pmin, short_pmax);
  // torn breaks off inside a term and has no newline. earlier is a whole line whose prime lies
  // below pmin=20000000000000000, so it cannot be one of the reference lines and must be removed
  // before comparing.
  const std::string torn = "20000000000000591 | 1113", earlier = "19999999999999973 | 1*2^64+1\n";
  const std::string refused_self = "Factors file `" + checkpoint + "' is the checkpoint file\n";
  auto prefill = [](const std::string &name, const std::string &text) {
    // Captures by value, because the function runs later in the loop, when the parameters of
    // prefill are gone.
    return [=](const scratch_dir &d) { d.write(name, text); };
  };
  auto with_checkpoint = [](const std::string &text, const std::string &factors = "",
                            const std::string &lines = "") {
    return [=](const scratch_dir &d) {
      d.write(checkpoint, text);
      if (!factors.empty()) d.write(factors, lines);
    };
  };
  // The checkpoint rows set a position against small.pmax=20000000000400000. From an accepted
  // position of 20000000000200001 the run goes on, and its new factors add to the checkpoint's
  // count to give the whole reference. An accepted position of 20000000000800001 leaves nothing to
  // search, so "Found 30" is just the checkpoint's factor_count. Where the checkpoint is rejected,
  // the run starts again at pmin and has to reach the full count by itself.
  const run_file_case cases[] = {
      // A checkpoint of another run, another factors file.
      {"another run's checkpoint past pmax",
       with_checkpoint(driver_line(beyond, 20000000000800000ull) +
                       app_line(30, 20000000000800000ull, "kefactors.txt")),
       {"-f", "other.txt"}, how::plain, 0,
       "Checkpoint file writes factors to `kefactors.txt', but should write them to "
       "`other.txt'!\n" + ignored + "it couldn't be read.\n",
       "other.txt", "", (int64_t)whole},
      {"own checkpoint past pmax: done",
       with_checkpoint(driver_line(beyond, 20000000000800000ull) +
                           app_line(30, 20000000000800000ull, "other.txt"),
                       "other.txt", text_of(expected)),
       {"-f", "other.txt"}, how::plain, 0,
       "Resuming from checkpoint p=20000000000800001 in " + checkpoint + "\n", "other.txt",
       text_of(expected), 30},
      {"another run's checkpoint inside the range",
       with_checkpoint(driver_line(inside, small.pmax) +
                       app_line(below.size(), small.pmax, "kefactors.txt")),
       {"-f", "other.txt"}, how::plain, 0,
       "Checkpoint file writes factors to `kefactors.txt', but should write them to `other.txt'!\n",
       "other.txt", "", (int64_t)whole},
      {"own checkpoint inside the range resumes",
       with_checkpoint(driver_line(inside, small.pmax) +
                           app_line(below.size(), small.pmax, "kefactors.txt"),
                       "kefactors.txt", text_of(below)),
       {}, how::plain, 0, "Resuming from checkpoint p=20000000000200001 in " + checkpoint + "\n",
       "kefactors.txt", text_of(below), (int64_t)whole},
      {"old line past pmax starts again",
       with_checkpoint(driver_line(beyond, 20000000000800000ull) + old_line(30), "kefactors.txt",
                       text_of(expected)),
       {}, how::plain, 0,
       "Checkpoint file ends at p=20000000000800001, past pmax=20000000000400000, but does not "
       "name its factors file!\n" + ignored + "it couldn't be read.\n",
       "kefactors.txt", text_of(expected), (int64_t)whole},
      {"old line inside the range resumes",
       with_checkpoint(driver_line(inside, small.pmax) + old_line(below.size()), "kefactors.txt",
                       text_of(below)),
       {}, how::plain, 0, "Resuming from checkpoint p=20000000000200001 in " + checkpoint + "\n",
       "kefactors.txt", text_of(below), (int64_t)whole},
      {"final checkpoint of a shorter range",
       with_checkpoint(driver_line(past_short, short_pmax) +
                           app_line(below_short.size(), short_pmax, "kefactors.txt"),
                       "kefactors.txt", text_of(below_short)),
       {}, how::plain, 0,
       "Checkpoint file searches p < 20000000000200000, but should search p < "
       "20000000000400000!\n" + ignored + "it couldn't be read.\n",
       "kefactors.txt", text_of(below_short), (int64_t)whole},
      // The factor count inside the checksum.
      {"checkpoint cut inside factor_count",
       with_checkpoint(driver_line(inside, small.pmax) +
                           app_line(12, small.pmax, "kefactors.txt")
                               .substr(0, strlen("nmin=64,nmax=3000,factor_count=") + 1),
                       "kefactors.txt", text_of(below)),
       {}, how::plain, 0, "Failed to read checkpoint file data!\n" + ignored + "it couldn't be read.\n",
       "kefactors.txt", text_of(below), (int64_t)whole},
      {"factor_count edited",
       with_checkpoint(driver_line(inside, small.pmax) + edited_count(app_line(
                           below.size(), small.pmax, "kefactors.txt")),
                       "kefactors.txt", text_of(below)),
       {}, how::plain, 0, "Failed to read checkpoint file data!\n" + ignored + "it couldn't be read.\n",
       "kefactors.txt", text_of(below), (int64_t)whole},
      // A factors file at the checkpoint's names.
      {"factors file is the checkpoint", nullptr, {"-f", checkpoint}, how::plain, 1, refused_self, "",
       "", -1},
      {"factors file is the temporary checkpoint", nullptr, {"-f", checkpoint + ".new"}, how::plain,
       1,
       "Factors file `" + checkpoint + ".new' is the temporary checkpoint file\n",
       "", "", -1},
      {"factors file is the checkpoint by another path",
       [](const scratch_dir &d) { mkdir(d.file("sub").c_str(), 0755); },
       {"-f", "sub/../" + checkpoint}, how::plain, 1,
       "Factors file `sub/../" + checkpoint + "' is the checkpoint file `" + checkpoint + "'\n",
       "", "", -1},
      {"factors file links to a checkpoint left behind",
       [](const scratch_dir &d) {
         // The checkpoint exists before the run, so the comparison with before below shows whether
         // a run that was handed the link wrote through it.
         d.write(checkpoint, driver_line(inside, small.pmax) + old_line(0));
         symlink(checkpoint.c_str(), d.file("link.txt").c_str());
       },
       {"-f", "link.txt"}, how::plain, 1,
       "Factors file `link.txt' is the checkpoint file `" + checkpoint + "'\n", "", "",
       -1},
      {"factors file named like another checkpoint", nullptr, {"-f", checkpoint + ".old"},
       how::plain, 0, "", checkpoint + ".old", "", (int64_t)whole},
      // Not a regular file.
      {"FIFO without a reader", [](const scratch_dir &d) { mkfifo(d.file("pipe").c_str(), 0644); },
       {"-f", "pipe"}, how::plain, -108 & 0xff, "Cannot open factors file `pipe': no process reads it\n",
       "", "", -1},
      {"FIFO with a reader", [](const scratch_dir &d) { mkfifo(d.file("pipe").c_str(), 0644); },
       {"-f", "pipe"}, how::fifo_reader, 0, "", "pipe", "", (int64_t)whole},
      {"full FIFO and a stop", [](const scratch_dir &d) { mkfifo(d.file("pipe").c_str(), 0644); },
       {"-f", "pipe"}, how::full_fifo, -1,
       "Cannot write to factors file `pipe': nothing read the lines before the stop\n", "pipe", "",
       -1},
      {"the null device", nullptr, {"-f", "/dev/null"}, how::plain, 0, "", "", "", (int64_t)whole},
      // Written by other tools.
      {"CR LF lines are recognised", prefill("kefactors.txt", text_of(expected, "\r\n")), {},
       how::plain, 0, "", "kefactors.txt", text_of(expected, "\r\n"), (int64_t)whole},
      {"LF lines are recognised", prefill("kefactors.txt", text_of(expected)), {}, how::plain, 0,
       "", "kefactors.txt", text_of(expected), (int64_t)whole},
      {"write-only file with a torn line", prefill("kefactors.txt", torn), {}, how::write_only, 0,
       "", "kefactors.txt", torn + "\n", (int64_t)whole},
      {"write-only file with whole lines", prefill("kefactors.txt", earlier), {}, how::write_only,
       0, "", "kefactors.txt", earlier + "\n", (int64_t)whole},
  };
  for (const run_file_case &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    if (c.prepare) c.prepare(dir);
    const std::string before = dir.exists(checkpoint) ? dir.read(checkpoint) : "";
    const outcome o = run_case(c, dir);
    const process_result &r = o.r;
    if (c.status >= 0) {
      EXPECT_EQ(r.exit_status, c.status) << r.err;
    }
    if (!c.message.empty()) {
      EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    if (c.found >= 0) {
      EXPECT_TRUE(contains(r.err, "Found " + std::to_string(c.found) + " factors\n")) << r.err;
      EXPECT_FALSE(dir.exists(checkpoint));
      EXPECT_FALSE(dir.exists(checkpoint + ".new"));
    }
    if (c.status == 1) {
      // Refused before anything was written.
      EXPECT_FALSE(contains(r.out, "initialized")) << r.out;
      // An absent checkpoint reads as "", the same as in before, so this covers both a file that
      // was changed and one that was newly made.
      EXPECT_EQ(dir.exists(checkpoint) ? dir.read(checkpoint) : "", before);
      EXPECT_FALSE(dir.exists(checkpoint + ".new"));
      EXPECT_FALSE(dir.exists("kefactors.txt"));
    }
    if (c.mode == how::full_fifo) {
      expect_nothing_lost_in_silence(o, expected);
    } else if (!c.factors.empty()) {
      // What was there stays; what is added is the reference, once.
      ASSERT_EQ(o.factors_text.rfind(c.kept, 0), 0u) << o.factors_text;
      // substr throws when kept is longer than the text; the assertion above has already ended the
      // test in that case.
      const std::string added = o.factors_text.substr(c.kept.size());
      // Old and new lines are judged together. A resumed run begins with the lines below
      // 20000000000200001 and must add just the rest. A run that starts over on a complete file
      // must add none, since a line written twice would make this list longer than the reference.
      std::vector<std::string> lines = sorted_lines(c.kept + added);
      // Blank lines are expected in one row: a write-only file that ends in a newline gets another
      // one, as its kept text of earlier + "\n" shows, because the run cannot read how the file
      // ends.
      lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
      for (std::string &line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
      // The substr drops the newline of earlier, since the lines compared here carry none.
      lines.erase(std::remove(lines.begin(), lines.end(), earlier.substr(0, earlier.size() - 1)),
                  lines.end());
      lines.erase(std::remove(lines.begin(), lines.end(), torn), lines.end());
      EXPECT_EQ(lines, expected) << o.factors_text;
    }
    // One row makes this directory; in the others the call fails and the result is ignored.
    rmdir(dir.file("sub").c_str());
  }
}

}  // namespace
