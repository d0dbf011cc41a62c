// The search program on a fixed workload (a preset), in process, beside a
// plain multithreaded Montgomery walk over the same primes and exponents,
// with where the workers' time went and how busy the processors were.
//   bench_search [PRESET]          the walk, then the run (default: long; the
//                                  sieve's init figures then count the walk)
//   bench_search PRESET --run      only the run (what bench_table.py times)
//   bench_search PRESET --walk     only the walk
//   bench_search --list            name form pmin pmax kmin kmax nmin nmax
//   bench_search OPTIONS...        the run on these options, no walk
// The run is the program's own driver_main with the preset's options, so a
// process of --run is the program plus the report at its exit. The walk
// streams its primes: each thread takes sub-ranges of [pmin, pmax) one after
// another and iterates them with its own primesieve iterator; the walk's
// time includes that generation. Both use the processors of the affinity
// mask (start under taskset to choose them).
#include <primesieve.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_walk.h"
#include "driver/driver.h"
#include "driver/platform.h"
#include "driver/variant.h"
#include "driver/workers.h"
#include "gpu/montgomery.h"
#include "search/search.h"

namespace {

struct workload {
  const char *name;
  bool twin;  // merlin-cl's search; the walk covers only the +1 form
  uint64_t pmin, pmax, kmin, kmax;
  uint32_t nmin, nmax;  // n < nmax
};

// Sized for about 10-30 s each on 4 cores of PoCL, in the code of before the
// decoding threads; the walk of long takes about 20 s.
constexpr workload presets[] = {
    {"long", false, 1000000000000000ull, 1000000240000000ull, 1, 10000, 100000, 300000},
    {"short", false, 1000000000000000ull, 1000012000000000ull, 1, 10000, 64, 2000},
    {"widek", false, 20000000000000000ull, 20000001500000000ull, 1, 200000000000ull, 64, 3000},
    {"widek_long", false, 20000000000000000ull, 20000000100000000ull, 1, 100000000000ull, 1000,
     50000},
    {"twin_one_n", true, 20000000000000000ull, 20000016000000000ull, 1, 200000000000ull, 480000,
     480001},
    // The device's work per prime a fiftieth of short's: under the GPU rules
    // (KESTREL_TEST_GPU_RULES=1) PoCL is then ahead of the worker, as a fast
    // GPU would be.
    {"tiny_n", false, 1000000000000000ull, 1000004000000000ull, 1, 10000, 64, 100},
};

uint64_t run_start_us = 0;
double run_start_cpu_s = 0;
double walk_us = 0;  // 0: no walk before the run
bool report_at_exit = false;

const workload *preset_named(const char *name) {
  for (const workload &w : presets)
    if (strcmp(w.name, name) == 0) return &w;
  return nullptr;
}

std::vector<std::string> options_of(const workload &w) {
  return {"-p", std::to_string(w.pmin), "-P", std::to_string(w.pmax),
          "-k", std::to_string(w.kmin), "-K", std::to_string(w.kmax),
          "-n", std::to_string(w.nmin), "-N", std::to_string(w.nmax),
          "-q", "-f", "bench_factors.txt"};
}

unsigned mask_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return (unsigned)CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

// Wall time of the walk over every prime of the range, on the mask's cores.
double processor_walk(const workload &w) {
  const unsigned threads = mask_cpus();
  // The same number of pieces for every thread, each wide enough that its
  // iterator set-up (sieving primes to its root) stays small beside it.
  const uint64_t width = w.pmax - w.pmin;
  const uint64_t per_thread = std::clamp<uint64_t>(width / (threads * 10000000ull), 1, 32);
  const uint64_t piece = (width + threads * per_thread - 1) / (threads * per_thread);
  std::atomic<uint64_t> next{0}, primes{0};
  std::atomic<uint32_t> found{0};
  const uint64_t start = wall_clock_us();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++)
    pool.emplace_back([&] {
      uint64_t count = 0;
      uint32_t local = 0;
      primesieve_iterator it;
      primesieve_init(&it);
      for (uint64_t i; (i = next.fetch_add(1)) * piece < width;) {
        const uint64_t lo = w.pmin + i * piece, hi = w.pmin + std::min(width, (i + 1) * piece);
        primesieve_jump_to(&it, lo, hi);
        for (uint64_t p; (p = primesieve_next_prime(&it)) < hi; count++)
          local += plain_walk(p, w.kmax, w.nmin, w.nmax);
      }
      primesieve_free_iterator(&it);
      primes += count;
      found += local;
    });
  for (std::thread &t : pool) t.join();
  const double us = (double)(wall_clock_us() - start);
  fprintf(stderr, "plain walk: %" PRIu64 " primes, %u flagged, %.3f s on %u threads\n",
          primes.load(), found.load(), us / 1e6, threads);
  return us;
}

double process_cpu_s() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report() {
  const double wall = (double)(wall_clock_us() - run_start_us);
  auto share = [&](const std::atomic<uint64_t> &us) { return 100.0 * (double)us.load() / wall; };
  const uint64_t batches = timing.batches.load();
  const double cpu = process_cpu_s() - run_start_cpu_s;
  fprintf(stderr, "\nrun: %.3f s wall", wall / 1e6);
  if (walk_us > 0)
    fprintf(stderr, "; plain walk: %.3f s; run / plain walk: %.3f", walk_us / 1e6,
            wall / walk_us);
  fprintf(stderr,
          "\nworkers, share of wall time (%" PRIu64 " batches, %.2f ms each): waiting for the "
          "device %.1f%%, starting residues %.1f%%, writes and launches %.1f%%, decoding %.1f%%, "
          "waiting for the sieve's chunks %.1f%%\n",
          batches, batches ? wall / 1e3 / (double)batches : 0.0, share(timing.wait_us),
          share(timing.prepare_us), share(timing.launch_us), share(timing.decode_us),
          share(chunk_wait_us));
  fprintf(stderr, "starting residues by the device in %" PRIu64 " of the batches\n",
          timing.device_starts.load());
  fprintf(stderr, "processors busy: %.2f of %u (user+sys %.2f s over the run)\n",
          cpu / (wall / 1e6), mask_cpus(), cpu);
  // One line for bench_table.py.
  fprintf(stderr,
          "bench: wall_us=%.0f batches=%" PRIu64 " wait_us=%" PRIu64 " prepare_us=%" PRIu64
          " launch_us=%" PRIu64 " decode_us=%" PRIu64 " chunks_us=%" PRIu64 "\n",
          wall, batches, timing.wait_us.load(), timing.prepare_us.load(),
          timing.launch_us.load(), timing.decode_us.load(), chunk_wait_us.load());
}

int usage() {
  fprintf(stderr, "usage: bench_search [PRESET [--run|--walk]] | --list | OPTIONS...\npresets:");
  for (const workload &w : presets) fprintf(stderr, " %s", w.name);
  fprintf(stderr, "\n");
  return 2;
}

}  // namespace

// The driver leaves through _exit (linked with --wrap=_exit): report then.
extern "C" void __real__exit(int status);
extern "C" void __wrap__exit(int status) {
  if (report_at_exit) report();
  fflush(nullptr);
  __real__exit(status);
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (const workload &w : presets)
      printf("%s %s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %u %u\n", w.name,
             w.twin ? "twin" : "plus", w.pmin, w.pmax, w.kmin, w.kmax, w.nmin, w.nmax);
    return 0;
  }
  std::vector<std::string> args = {argv[0]};
  const workload *w = argc == 1 ? preset_named("long") : preset_named(argv[1]);
  if (w != nullptr) {
    const std::string mode = argc > 2 ? argv[2] : "";
    if (argc > 3 || (!mode.empty() && mode != "--run" && mode != "--walk")) return usage();
    if (w->twin != variant_twin) {
      fprintf(stderr, "preset %s needs the %s build (%s)\n", w->name,
              w->twin ? "twin" : "Proth", w->twin ? "bench_search_twin" : "bench_search");
      return 2;
    }
    if (mode == "--walk") {
      if (w->twin) {
        fprintf(stderr, "no walk for the twin search; its anchor is kestrel-null\n");
        return 2;
      }
      processor_walk(*w);
      return 0;
    }
    if (mode.empty() && !w->twin) walk_us = processor_walk(*w);
    std::vector<std::string> options = options_of(*w);
    args.insert(args.end(), options.begin(), options.end());
  } else if (argc == 2 && argv[1][0] != '-') {
    return usage();
  } else {
    args.assign(argv, argv + argc);
  }
  std::vector<char *> vector;
  for (std::string &a : args) vector.push_back(a.data());
  vector.push_back(nullptr);
  report_at_exit = true;
  run_start_cpu_s = process_cpu_s();
  run_start_us = wall_clock_us();
  return driver_main((int)args.size(), vector.data());
}
