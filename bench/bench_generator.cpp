// Prime generator throughput: integers of range consumed per second, with 1
// and 4 consumer threads, beside primesieve counting the same range on one
// thread.
#include <benchmark/benchmark.h>
#include <primesieve.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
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
    {"2^60", 1ull << 60, 400000000ull},
};

std::map<std::string, double> rate;  // integers per second, by label

uint32_t qmax_for(uint64_t pmax) {
  double root = std::sqrt((double)pmax);
  return root >= 2147483648.0 ? 2147483648u : (uint32_t)root;
}

// What a worker does with a chunk: turn every set bit into p.
void consume(prime_generator *gen, uint64_t pmax, uint64_t *sum) {
  uint64_t local = 0;
  for (;;) {
    const uint32_t *words;
    uint64_t start = generator_get_chunk(gen, &words);
    if (start >= pmax) break;
    for (uint32_t w = 0; w < gen->chunk_words; w++)
      for (uint32_t bits = words[w]; bits != 0; bits &= bits - 1)
        local += start + 2 * (32 * (uint64_t)w + __builtin_ctz(bits));
    generator_release_chunk(gen, start);
  }
  *sum = local;
}

void generator_run(benchmark::State &state, range r, int consumers) {
  uint64_t pmax = r.start + r.width;
  prime_table_init(qmax_for(pmax));  // once per process, outside the timing
  for (auto _ : state) {
    prime_generator *gen = generator_create(r.start, pmax, qmax_for(pmax), 524288, 16384, 2);
    std::vector<uint64_t> sums(consumers);
    std::vector<std::thread> threads;
    for (int i = 0; i < consumers; i++) threads.emplace_back(consume, gen, pmax, &sums[i]);
    for (std::thread &t : threads) t.join();
    generator_destroy(gen);
    benchmark::DoNotOptimize(sums.data());
  }
  state.counters["int/s"] =
      benchmark::Counter((double)r.width * state.iterations(), benchmark::Counter::kIsRate);
}

void primesieve_run(benchmark::State &state, range r) {
  primesieve_set_num_threads(1);
  for (auto _ : state) benchmark::DoNotOptimize(primesieve_count_primes(r.start, r.start + r.width));
  state.counters["int/s"] =
      benchmark::Counter((double)r.width * state.iterations(), benchmark::Counter::kIsRate);
}

class collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) rate[run.run_name.function_name] = run.counters.at("int/s");
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  for (const range &r : ranges) {
    for (int consumers : {1, 4})
      benchmark::RegisterBenchmark(("generator/" + std::string(r.name) + "/consumers:" +
                                    std::to_string(consumers)).c_str(),
                                   generator_run, r, consumers)
          ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("primesieve-t1/" + std::string(r.name)).c_str(), primesieve_run, r)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nratio generator / primesieve -t 1 (integers per second):\n");
  for (const range &r : ranges) {
    auto ps = rate.find("primesieve-t1/" + std::string(r.name));
    if (ps == rate.end()) continue;
    for (int consumers : {1, 4}) {
      auto g = rate.find("generator/" + std::string(r.name) + "/consumers:" +
                         std::to_string(consumers));
      if (g != rate.end())
        printf("  %-5s consumers=%d  %.3f\n", r.name, consumers, g->second / ps->second);
    }
  }
  return 0;
}
