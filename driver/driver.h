// What the driver offers the other subsystems: its settings, the number
// parser, messages and the one way to end the process.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct driver_settings {
  uint64_t pmin = 0;  // 0: not given
  uint64_t pmax = 0;  // 0: not given
  uint32_t qmax = 2147483648u;
  uint32_t blocksize = 524288;
  uint32_t chunksize = 16384;
  uint32_t blocks = 2;
  uint32_t checkpoint_interval = 300;
  uint32_t report_interval = 60;
  int32_t nthreads = 1;
  uint32_t priority = 0;  // 0: leave alone, else nice value + 1
  bool quiet = false;
  bool help = false;
  bool version = false;
  // --stop-rate: seconds of sieving per factor (per removed term with -i)
  // above which the run ends; 0: no such rule.
  uint32_t stop_rate = 0;
  const char *checkpoint_suffix = nullptr;
  const char *checkpoint_file_name = nullptr;
};

extern driver_settings settings;
extern const char *msg_prefix;

void print_stderr(const char *text);
// Where the status lines go (banner, set-up, progress, summary): standard
// output, or standard error under -q, which leaves standard output to the
// factor lines asked for. The grid client's lines stay where they were.
FILE *console();
// The banner line, once per process, to the stream given.
void print_banner(FILE *stream);
int parse_u64(uint64_t *out, const char *text, uint64_t min, uint64_t max);
int parse_u32(uint32_t *out, const char *text, uint32_t min, uint32_t max);
char *xstrdup(const char *text);
// The files of the checkpoint, which no file of the application may be:
// each name with what it is ("checkpoint file", ...).
std::vector<std::pair<std::string, const char *>> checkpoint_files();
// True once every worker has ended (standalone programs): a checkpoint
// written from then on is the run's last.
bool workers_ended();

// Ends the process with this status (the grid client ends through its
// finish call).
[[noreturn]] void exit_process(int status);
// Prints the system error under the label, as perror does, and ends with
// the allocation-failure status.
[[noreturn]] void die_errno(const char *label);

// True once a stop was requested long enough ago that work still in
// flight is to be given up rather than waited for.
bool stop_overdue();

int driver_main(int argc, char **argv);
