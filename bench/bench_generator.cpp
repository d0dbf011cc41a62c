// Prime generator throughput: integers of range consumed per second by one
// consumer, with one sieving thread and with the default number, beside
// primesieve counting the same range with 1 and with N threads (N = the
// processors this process may use). Each figure is the best of --repeat runs;
// the ratios compare figures of the same run. The consumer's own rate, on
// chunks sieved beforehand, bounds what any number of sieving threads gives.
// On a virtual machine, "steal" is the share of all its processors' time
// that the host gave elsewhere during the best all-threads run (Linux only):
// where it is large, the machine had fewer processors than it shows.
//   bench_generator [--repeat=R] [--scale=S] [--only=NAME] [--threads=T] [--single]
// (S multiplies every width; NAME picks one range; T replaces the default
// sieving thread count of the second column; --single leaves that column out)
#include <primesieve.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "sieve/generator.h"
#include "sieve/sieve.h"

namespace {

struct range {
  const char *name;
  uint64_t start, width;
};

const range ranges[] = {
    {"1e12", 1000000000000ull, 4000000000ull},
    {"1e15", 1000000000000000ull, 4000000000ull},
    {"2^50", 1ull << 50, 4000000000ull},
    {"2^60", 1ull << 60, 1000000000ull},
    {"2^62-4e9", (1ull << 62) - 4000000000ull, 4000000000ull},
};

// Every processor's time so far, in ticks, and the host's share of it.
struct cpu_ticks {
  uint64_t total = 0, steal = 0;
};

cpu_ticks read_ticks() {
  cpu_ticks t;
  FILE *f = fopen("/proc/stat", "r");
  if (f == nullptr) return t;
  unsigned long long v[8];
  if (fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
             &v[5], &v[6], &v[7]) == 8) {
    for (unsigned long long x : v) t.total += x;
    t.steal = v[7];
  }
  fclose(f);
  return t;
}

double steal_share(const cpu_ticks &before, const cpu_ticks &after) {
  const uint64_t total = after.total - before.total;
  return total == 0 ? -1 : (double)(after.steal - before.steal) / (double)total;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint32_t qmax_for(uint64_t pmax) {
  double root = std::sqrt((double)pmax);
  return root >= 2147483648.0 ? 2147483648u : (uint32_t)root;
}

// What a worker does with a chunk: turn every set bit into p in a batch.
uint64_t consume_words(const uint32_t *words, uint32_t count, uint64_t start,
                       std::vector<uint64_t> &batch) {
  uint64_t sum = 0;
  for (uint32_t w = 0; w < count;) {
    const uint32_t c = chunk_primes(words, &w, count, start, batch.data(), (uint32_t)batch.size());
    for (uint32_t i = 0; i < c; i++) sum += batch[i];
  }
  return sum;
}

uint64_t consume(prime_generator *gen, uint64_t pmax) {
  std::vector<uint64_t> batch(1u << 16);
  uint64_t sum = 0;
  for (;;) {
    const uint32_t *words;
    uint64_t start = generator_get_chunk(gen, &words);
    if (start >= pmax) break;
    sum += consume_words(words, gen->chunk_words, start, batch);
    generator_release_chunk(gen, start);
  }
  return sum;
}

volatile uint64_t sink;

double generator_rate(const range &r, uint32_t threads) {
  const uint64_t pmax = r.start + r.width;
  auto t0 = std::chrono::steady_clock::now();
  prime_generator *gen =
      generator_create_threads(r.start, pmax, qmax_for(pmax), 524288, 16384, 2, threads);
  sink = consume(gen, pmax);
  generator_destroy(gen);
  return (double)r.width / seconds_since(t0);
}

double primesieve_rate(const range &r, int threads) {
  primesieve_set_num_threads(threads);
  auto t0 = std::chrono::steady_clock::now();
  sink = primesieve_count_primes(r.start, r.start + r.width - 1);
  return (double)r.width / seconds_since(t0);
}

struct sieved_chunks {
  uint64_t start = 0;
  std::vector<uint32_t> words;
};

// The first 2^28 numbers of the range, sieved once for the consumer alone.
sieved_chunks sieve_beforehand(const range &r) {
  const uint64_t pmax = r.start + r.width;
  prime_generator *gen = generator_create_threads(r.start, pmax, qmax_for(pmax), 524288, 16384, 2,
                                                  default_sieving_threads());
  sieved_chunks s;
  s.start = generator_position(gen);
  for (uint32_t i = 0; i < 2048; i++) {
    const uint32_t *chunk;
    const uint64_t start = generator_get_chunk(gen, &chunk);
    if (start >= pmax) break;
    s.words.insert(s.words.end(), chunk, chunk + gen->chunk_words);
    generator_release_chunk(gen, start);
  }
  generator_destroy(gen);
  return s;
}

// The consumer alone: what one consumer can take, whatever the number of
// sieving threads.
double consumer_rate(const sieved_chunks &s) {
  std::vector<uint64_t> batch(1u << 16);
  auto t0 = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 4; pass++)
    sink = consume_words(s.words.data(), (uint32_t)s.words.size(), s.start, batch);
  return 4 * 64.0 * (double)s.words.size() / seconds_since(t0);
}

// Start-up near 2^62: from creating the generator to the first chunk in hand.
double first_chunk_seconds(uint32_t threads) {
  const uint64_t pmax = 1ull << 62;
  auto t0 = std::chrono::steady_clock::now();
  prime_generator *gen = generator_create_threads(pmax - 4000000000ull, pmax, 2147483648u, 524288,
                                                  16384, 2, threads);
  const uint32_t *words;
  generator_release_chunk(gen, generator_get_chunk(gen, &words));
  const double seconds = seconds_since(t0);
  generator_destroy(gen);
  return seconds;
}

}  // namespace

int main(int argc, char **argv) {
  int repeat = 1;
  double scale = 1;
  const char *only = nullptr;
  bool single = false;
  uint32_t all = default_sieving_threads();
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--repeat=", 9) == 0) repeat = atoi(argv[i] + 9);
    if (strncmp(argv[i], "--scale=", 8) == 0) scale = atof(argv[i] + 8);
    if (strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (strcmp(argv[i], "--single") == 0) single = true;
    if (strncmp(argv[i], "--threads=", 10) == 0) all = (uint32_t)std::max(1, atoi(argv[i] + 10));
  }
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  const int cpus = CPU_COUNT(&set);

  auto t0 = std::chrono::steady_clock::now();
  prime_table_init(2147483648u);
  printf("prime table to 2^31: %.3f s (%u primes)\n", seconds_since(t0), primes.count);
  if (only == nullptr)
    printf("first chunk below 2^62: %.3f s with 1 sieving thread, %.3f s with %u\n",
           first_chunk_seconds(1), first_chunk_seconds(all), all);
  printf("processors %d; sieving threads: 1 and %u; best of %d\n\n", cpus, all, repeat);
  printf("%-9s %10s | %9s %9s %6s | %9s %9s %6s %6s | %7s | %9s\n", "range", "width", "gen T=1",
         "ps -t1", "ratio", "gen T=all", "ps -tN", "ratio", "steal", "scaling", "consumer");
  for (range r : ranges) {
    if (only != nullptr && strcmp(only, r.name) != 0) continue;
    r.width = (uint64_t)(r.width * scale) & ~1ull;
    if (r.start + r.width > (1ull << 62)) r.start = (1ull << 62) - r.width;
    // Each round measures every column once, so a slow spell of the machine
    // falls on all of them rather than on one.
    const sieved_chunks sieved = sieve_beforehand(r);
    double g1 = 0, p1 = 0, gn = 0, pn = single ? 1 : 0, cn = 0, stolen = -1;
    for (int i = 0; i < repeat; i++) {
      g1 = std::max(g1, generator_rate(r, 1));
      p1 = std::max(p1, primesieve_rate(r, 1));
      if (!single) {
        const cpu_ticks before = read_ticks();
        const double rate = generator_rate(r, all);
        if (rate > gn) {
          gn = rate;
          stolen = steal_share(before, read_ticks());
        }
        pn = std::max(pn, primesieve_rate(r, cpus));
      }
      cn = std::max(cn, consumer_rate(sieved));
    }
    char steal[16] = "-";
    if (stolen >= 0) snprintf(steal, sizeof steal, "%.0f%%", 100 * stolen);
    printf("%-9s %10.3g | %8.1fM %8.1fM %6.2f | %8.1fM %8.1fM %6.2f %6s | %6.2fx | %8.1fM\n",
           r.name, (double)r.width, g1 / 1e6, p1 / 1e6, g1 / p1, gn / 1e6, pn / 1e6, gn / pn, steal,
           gn / g1, cn / 1e6);
    fflush(stdout);
  }
  printf(
      "\nintegers of range per second; ratio = generator / primesieve; scaling = T=all / T=1;\n"
      "steal = the host's share of all processors' time during the best T=all run;\n"
      "consumer = the one consumer alone on chunks sieved beforehand, a ceiling for T=all\n");
  prime_table_free();
  return 0;
}
