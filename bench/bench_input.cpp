// The input file readers on large generated files, against `wc -l` on the
// same files: an ABCD file (Proth form, 10 million terms) and two NewPGen
// files (1 million lines each, over many n and at one n). Each file is read
// once beforehand so that it sits in the page cache; the summary after the
// table gives the ratios. The file of remaining terms (--unfactored), all
// terms remaining, is written from the bitmaps the read pass filled, with
// its sync and rename, against the read pass.
//
// Extra option: --keep leaves the generated files (their directory is printed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "search/factors.h"
#include "search/input.h"
#include "search/params.h"
#include "search/terms.h"
#include "search/unfactored.h"

// What the linked reader and writer sources expect from the rest of the program.
search_params params;
factor_output output;
driver_settings settings;
const char *msg_prefix = "";
FILE *console() { return stdout; }
void print_stderr(const char *text) { fputs(text, stderr); }
void exit_process(int status) { exit(status); }
void die_errno(const char *label) { perror(label), exit(1); }
bool workers_ended() { return true; }
bool special_file(const char *) { return false; }
void factors_file_each_line(const std::function<void(char *, size_t)> &) {}  // none: nothing removed

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

struct input_file {
  const char *label;
  std::string path;
  uint64_t bytes = 0;
  uint64_t terms = 0;
  double wc_seconds = 0;    // median of a few runs of wc -l
  double read_seconds = 0;  // per iteration, from the last run of each benchmark
  double both_seconds = 0;
  double scan_seconds = 0;
  double write_seconds = 0;
};

input_file abcd{"ABCD", {}}, newpgen{"NewPGen", {}}, newpgen_one_n{"NewPGen_one_n", {}};
std::string temp_dir;
bool keep_files = false;
int null_fd = -1, saved_stdout = -1;

FILE *open_for_writing(const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) perror(path.c_str()), exit(1);
  setvbuf(f, nullptr, _IOFBF, 1 << 20);
  return f;
}

void close_written(FILE *f, const std::string &path) {
  if (fclose(f) != 0) perror(path.c_str()), exit(1);
}

// 4000 consecutive odd k, 2500 terms each, n from 1000000 on by differences
// of 1 to 79: about 30 MB, and 50 MB of bitmaps that every k sweeps.
uint64_t write_abcd(const std::string &path) {
  FILE *f = open_for_writing(path);
  std::mt19937_64 rng(12345);
  uint64_t terms = 0;
  for (uint64_t i = 0; i < 4000; i++) {
    uint64_t k = 1001 + 2 * i;
    uint32_t n = 1000000 + (uint32_t)(rng() % 64);
    fprintf(f, "ABCD %" PRIu64 "*2^$a+1 [%u] // Sieved to 1000000000000\n", k, n);
    terms++;
    for (int t = 1; t < 2500; t++) {
      fprintf(f, "%u\n", (unsigned)(1 + rng() % 79));
      terms++;
    }
  }
  close_written(f, path);
  return terms;
}

// 1000 n, for each 1000 odd k below 200000 in increasing order (fixed-n
// sieves put one after another): about 12 MB, 12.5 MB of bitmaps.
uint64_t write_newpgen(const std::string &path) {
  FILE *f = open_for_writing(path);
  std::mt19937_64 rng(54321);
  fprintf(f, "1000000000000:P:1:2:257\n");
  uint64_t terms = 0;
  for (uint32_t n = 1000; n < 2000; n++) {
    uint64_t k = 1 + 2 * (rng() % 100);
    for (int t = 0; t < 1000; t++) {
      fprintf(f, "%" PRIu64 " %u\n", k, n);
      k += 2 * (1 + rng() % 199);
      terms++;
    }
  }
  close_written(f, path);
  return terms;
}

// 1 million k at one n, in increasing order, as a fixed-n sieve writes
// them: about 15 MB, 2 MB of bitmaps.
uint64_t write_newpgen_one_n(const std::string &path) {
  FILE *f = open_for_writing(path);
  std::mt19937_64 rng(2468);
  fprintf(f, "1000000000000:P:1:2:257\n");
  uint64_t k = 3;
  for (int t = 0; t < 1000000; t++) {
    fprintf(f, "%" PRIu64 " 100000\n", k);
    k += 2 * (1 + rng() % 3);
  }
  close_written(f, path);
  return 1000000;
}

uint64_t file_bytes(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) perror(path.c_str()), exit(1);
  return (uint64_t)st.st_size;
}

// wc -l as a process, its output discarded; the time includes the spawn.
double run_wc(const std::string &path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char *argv[] = {"wc", "-l", path.c_str(), nullptr};
  auto start = clock_type::now();
  pid_t pid;
  if (posix_spawnp(&pid, "wc", &actions, nullptr, (char *const *)argv, environ) != 0)
    perror("wc"), exit(1);
  int status;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "wc -l failed\n"), exit(1);
  return seconds;
}

double median_wc(const std::string &path) {
  run_wc(path);  // into the page cache
  std::vector<double> runs;
  for (int i = 0; i < 9; i++) runs.push_back(run_wc(path));
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// The readers' progress lines go nowhere while they are timed.
void quiet_begin() {
  fflush(stdout);
  dup2(null_fd, 1);
}
void quiet_end() {
  fflush(stdout);
  dup2(saved_stdout, 1);
}

void fresh_params(const input_file &file) {
  params = search_params{};
  params.modulus = 2;
  params.modshift = 1;
  params.input = file.path.c_str();
}

// search_init's steps between the passes.
void move_into_class() {
  params.kmin_quot = params.kmin / params.modulus;
  params.kmax_quot = params.kmax / params.modulus;
  params.kmin = params.kmin_quot * params.modulus + params.modshift;
  params.kmax = params.kmax_quot * params.modulus + params.modshift;
}

[[noreturn]] void failed(const char *what) {
  quiet_end();
  fprintf(stderr, "%s failed on %s\n", what, params.input);
  exit(1);
}

void scan_pass(input_stream &in) {
  if (scan_input_file(in, false) != 0) failed("scan pass");
  move_into_class();
}

void read_pass(input_stream &in) {
  if (!term_bitmaps_alloc(input_terms_scanned())) failed("bitmap allocation");
  int rc = params.input_format == file_format::abcd ? read_abcd_file(&in) : read_newpgen_file(&in);
  if (rc != 0) failed("read pass");
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void set_counters(benchmark::State &state, const input_file &file, double total) {
  state.SetBytesProcessed((int64_t)(file.bytes * state.iterations()));
  state.counters["terms/s"] = benchmark::Counter((double)(file.terms * state.iterations()) / total);
  state.counters["x_wc"] = benchmark::Counter(total / (double)state.iterations() / file.wc_seconds);
}

// Runs `pass` (which returns the seconds it timed) with the parameters set
// fresh and the programs' messages silenced, and keeps the mean.
template <typename Pass>
void timed_passes(benchmark::State &state, input_file *file, double *mean, Pass pass) {
  double total = 0;
  for (auto _ : state) {
    quiet_begin();
    fresh_params(*file);
    const double t = pass();
    quiet_end();
    state.SetIterationTime(t);
    total += t;
  }
  set_counters(state, *file, total);
  *mean = total / (double)state.iterations();
}

// The read pass alone: scan and allocation happen outside the timed part,
// as in the program, where the bitmaps are calloc'ed before it starts.
void BM_read(benchmark::State &state, input_file *file) {
  timed_passes(state, file, &file->read_seconds, [] {
    input_stream in;
    scan_pass(in);
    auto start = clock_type::now();
    read_pass(in);
    const double t = seconds_since(start);
    term_bitmaps_free();
    return t;
  });
}

// The remaining terms written from the bitmaps (none removed: every term),
// synced and renamed into place.
void BM_write(benchmark::State &state, input_file *file) {
  const std::string path = temp_dir + "/unfactored.txt";
  timed_passes(state, file, &file->write_seconds, [&] {
    input_stream in;
    scan_pass(in);
    read_pass(in);
    unfactored_init();
    auto start = clock_type::now();
    if (!unfactored_write_file(path.c_str())) failed("write");
    const double t = seconds_since(start);
    unfactored_fini();
    term_bitmaps_free();
    return t;
  });
  unlink(path.c_str());
}

// The scan pass alone.
void BM_scan(benchmark::State &state, input_file *file) {
  timed_passes(state, file, &file->scan_seconds, [] {
    auto start = clock_type::now();
    input_stream in;
    scan_pass(in);
    input_close(in);
    return seconds_since(start);
  });
}

// Everything search_init does with the file: scan, allocation, read, free.
void BM_scan_read(benchmark::State &state, input_file *file) {
  timed_passes(state, file, &file->both_seconds, [] {
    auto start = clock_type::now();
    {
      input_stream in;
      scan_pass(in);
      read_pass(in);
    }
    term_bitmaps_free();
    return seconds_since(start);
  });
}

// The floor in process: the file through fread in 1 MiB blocks, line feeds
// counted with memchr, as wc -l does without the process start.
void BM_fread(benchmark::State &state, input_file *file) {
  std::vector<char> buffer(1 << 20);
  double total = 0;
  uint64_t lines = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    FILE *f = fopen(file->path.c_str(), "r");
    if (f == nullptr) perror(file->path.c_str()), exit(1);
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), f)) > 0)
      for (const char *p = buffer.data(), *end = p + got;
           (p = (const char *)memchr(p, '\n', (size_t)(end - p))) != nullptr; p++)
        lines++;
    fclose(f);
    double t = seconds_since(start);
    state.SetIterationTime(t);
    total += t;
  }
  benchmark::DoNotOptimize(lines);
  set_counters(state, *file, total);
}

void BM_wc(benchmark::State &state, input_file *file) {
  double total = 0;
  for (auto _ : state) {
    double t = run_wc(file->path);
    state.SetIterationTime(t);
    total += t;
  }
  set_counters(state, *file, total);
}

void prepare(input_file &file, uint64_t (*write)(const std::string &), const char *name) {
  file.path = temp_dir + "/" + name;
  file.terms = write(file.path);
  file.bytes = file_bytes(file.path);
  file.wc_seconds = median_wc(file.path);
}

// The figures of the benchmarks that ran (a filter may leave some out).
void summary(const input_file &f) {
  printf("%s: %.1f MB, %" PRIu64 " terms; wc -l %.2f ms", f.label, (double)f.bytes / 1e6, f.terms,
         f.wc_seconds * 1e3);
  if (f.scan_seconds > 0)
    printf("; scan %.2f ms (%.2fx)", f.scan_seconds * 1e3, f.scan_seconds / f.wc_seconds);
  if (f.read_seconds > 0)
    printf("; read pass %.2f ms (%.1f MB/s, %.2f Mterms/s, %.2fx wc -l)", f.read_seconds * 1e3,
           (double)f.bytes / f.read_seconds / 1e6, (double)f.terms / f.read_seconds / 1e6,
           f.read_seconds / f.wc_seconds);
  if (f.both_seconds > 0)
    printf("; scan+read %.2f ms (%.2fx wc -l)", f.both_seconds * 1e3,
           f.both_seconds / f.wc_seconds);
  if (f.write_seconds > 0) {
    printf("; unfactored write %.2f ms (%.2f Mterms/s", f.write_seconds * 1e3,
           (double)f.terms / f.write_seconds / 1e6);
    if (f.read_seconds > 0) printf(", %.2fx the read pass", f.write_seconds / f.read_seconds);
    if (f.both_seconds > 0) printf(", %.2fx scan+read", f.write_seconds / f.both_seconds);
    printf(")");
  }
  printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> rest = {argv[0]};
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--keep") == 0)
      keep_files = true;
    else
      rest.push_back(argv[i]);
  }
  int rest_count = (int)rest.size();
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;

  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench_input.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) perror("mkdtemp"), exit(1);
  temp_dir = pattern;
  null_fd = open("/dev/null", O_WRONLY);
  saved_stdout = dup(1);
  prepare(abcd, write_abcd, "abcd.txt");
  prepare(newpgen, write_newpgen, "newpgen.txt");
  prepare(newpgen_one_n, write_newpgen_one_n, "newpgen_one_n.txt");

  for (input_file *f : {&abcd, &newpgen, &newpgen_one_n}) {
    auto add = [&](const char *what, void (*fn)(benchmark::State &, input_file *)) {
      benchmark::RegisterBenchmark((std::string(what) + "/" + f->label).c_str(), fn, f)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    };
    add("wc_l", BM_wc);
    add("fread_memchr", BM_fread);
    add("scan", BM_scan);
    add("read", BM_read);
    add("scan_read", BM_scan_read);
    add("unfactored_write", BM_write);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (input_file *f : {&abcd, &newpgen, &newpgen_one_n}) summary(*f);
  if (!keep_files) {
    for (input_file *f : {&abcd, &newpgen, &newpgen_one_n}) unlink(f->path.c_str());
    rmdir(temp_dir.c_str());
  } else {
    printf("files kept in %s\n", temp_dir.c_str());
  }
  return 0;
}
