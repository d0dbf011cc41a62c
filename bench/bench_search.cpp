// kestrel-cl on a fixed workload, beside a plain multithreaded Montgomery
// walk over the same primes and exponents, with where the workers' time
// went. The program's own summary line gives p/sec. "short" runs the short
// exponent range; other options replace the workload (and skip the walk).
#include <primesieve.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver/platform.h"
#include "bench/plain_walk.h"
#include "gpu/montgomery.h"
#include "search/search.h"

namespace {

struct workload {
  uint64_t pmin, pmax, kmax;
  uint32_t nmin, nmax;
};

constexpr workload long_range = {1000000000000000ull, 1000000020000000ull, 10000, 100000, 300000};
constexpr workload short_range = {1000000000000000ull, 1001000000000000ull, 10000, 64, 2000};

uint64_t run_start_us = 0;
double walk_us = 0;  // 0: no walk for this workload

std::vector<std::string> options_of(const workload &w) {
  return {"-p", std::to_string(w.pmin), "-P", std::to_string(w.pmax), "-k", "1", "-K",
          std::to_string(w.kmax), "-n", std::to_string(w.nmin), "-N", std::to_string(w.nmax),
          "-q", "-f", "bench_factors.txt"};
}

// Wall time of the walk over every prime of the range on all cores.
double processor_walk(const workload &w) {
  std::vector<uint64_t> primes;
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, w.pmin, w.pmax);
  for (uint64_t p; (p = primesieve_next_prime(&it)) < w.pmax;) primes.push_back(p);
  primesieve_free_iterator(&it);
  const uint64_t start = wall_clock_us();
  std::atomic<size_t> next{0};
  std::atomic<uint32_t> found{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::thread::hardware_concurrency(); t++)
    threads.emplace_back([&] {
      uint32_t local = 0;
      for (size_t i; (i = next.fetch_add(256)) < primes.size();)
        for (size_t j = i; j < i + 256 && j < primes.size(); j++)
          local += plain_walk(primes[j], w.kmax, w.nmin, w.nmax);
      found += local;
    });
  for (std::thread &t : threads) t.join();
  const double us = (double)(wall_clock_us() - start);
  fprintf(stderr, "plain walk: %zu primes, %u flagged, %.3f s\n", primes.size(), found.load(),
          us / 1e6);
  return us;
}

void report() {
  const double wall = (double)(wall_clock_us() - run_start_us);
  auto share = [&](const std::atomic<uint64_t> &us) { return 100.0 * (double)us.load() / wall; };
  fprintf(stderr, "\nrun: %.3f s wall", wall / 1e6);
  if (walk_us > 0)
    fprintf(stderr, "; plain walk: %.3f s; speed of the run / plain walk: %.3f", walk_us / 1e6,
            walk_us / wall);
  fprintf(stderr,
          "\nworkers, share of wall time (%" PRIu64 " batches): waiting for the device %.1f%%, "
          "starting residues %.1f%%, writes and launches %.1f%%, decoding %.1f%%\n",
          timing.batches.load(), share(timing.wait_us), share(timing.prepare_us),
          share(timing.launch_us), share(timing.decode_us));
}

}  // namespace

// The driver leaves through _exit (linked with --wrap=_exit): report then.
extern "C" void __real__exit(int status);
extern "C" void __wrap__exit(int status) {
  report();
  fflush(nullptr);
  __real__exit(status);
}

int main(int argc, char **argv) {
  std::vector<std::string> args = {argv[0]};
  const bool preset = argc == 1 || (argc == 2 && std::string(argv[1]) == "short");
  if (preset) {
    const workload &w = argc == 1 ? long_range : short_range;
    std::vector<std::string> options = options_of(w);
    args.insert(args.end(), options.begin(), options.end());
    walk_us = processor_walk(w);
  } else {
    args.assign(argv, argv + argc);
  }
  std::vector<char *> vector;
  for (std::string &a : args) vector.push_back(a.data());
  vector.push_back(nullptr);
  run_start_us = wall_clock_us();
  return driver_main((int)args.size(), vector.data());
}
