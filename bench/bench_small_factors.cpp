// The small-prime test of a candidate: the walk the search uses (and each of
// its code paths) beside the plain per-prime walk, on candidates as the
// final tests see them (no factor 3, 5, 7, 11, 13, 17, 19, 23 or 31). Two
// sets: k < 2^38 with n < 3000, and k < 2^61 with any n. The summary after
// the table gives the time per candidate and the ratio, from the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "search/params.h"
#include "search/small_factors.h"

namespace {

// Stands for k * 2^n + c, with c either 1 or -1, as the arithmetic in has_tiny_factor shows.
struct candidate {
  uint64_t k;
  uint32_t n;
  int c;
};

// Works modulo each q, so the number itself is never formed. Reducing n modulo q - 1 leaves at
// most q - 2 doublings. For k = 3, n = 64, c = 1 and q = 7: 64 % 6 = 4, 2^4 % 7 = 2, and 3 * 2 + 7
// + 1 = 14, so 7 divides it.
bool has_tiny_factor(const candidate &t) {
  for (uint64_t q : {3, 5, 7, 11, 13, 17, 19, 23, 31}) {
    uint64_t p = 1;
    for (uint32_t i = 0; i < t.n % (q - 1); i++) p = p * 2 % q;  // 2^(q-1) = 1
    // The added q keeps the unsigned sum from wrapping when c is -1 and the product is 0. For q =
    // 3 the wrapped value 2^64 - 1 is divisible by 3 and would be a false hit; with q the sum is
    // 2.
    if ((t.k % q * p + q + t.c) % q == 0) return true;
  }
  return false;
}

// Draws until 4096 candidates survive the filter. The fixed seed repeats the same set in each run;
// k_bits must be 1 to 64, since a shift by 64 is undefined.
std::vector<candidate> candidates(int k_bits, uint64_t n_range, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<candidate> v;
  while (v.size() < 4096) {
    // The shift binds before the |, so k is odd and below 2^k_bits. Braces evaluate left to right,
    // which fixes the order of the random draws.
    candidate t{random() >> (64 - k_bits) | 1, (uint32_t)(64 + random() % n_range),
                random() % 2 ? 1 : -1};
    if (!has_tiny_factor(t)) v.push_back(t);
  }
  return v;
}

// n runs from 64 to 2999 here, and from 64 to 2^32 - 1 in the wide set, so the cast to 32 bits
// loses nothing.
const std::vector<candidate> narrow = candidates(38, 3000 - 64, 1);
const std::vector<candidate> wide = candidates(61, (1ull << 32) - 64, 2);

template <typename walk>
void run(benchmark::State &state, const std::vector<candidate> &set, walk f) {
  uint32_t found = 0;
  for (auto _ : state)
    for (const candidate &t : set) found += f(t.k, t.n, t.c) != 0;
  // Keeps the sum in use, so the compiler cannot drop the calls being timed.
  benchmark::DoNotOptimize(found);
  // Candidates per second, inverted: seconds per candidate.
  state.counters["per_candidate"] = benchmark::Counter(
      (double)set.size() * (double)state.iterations(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["with_factor"] = (double)found / state.iterations() / set.size();
}

// The lambdas keep the set pointer until the benchmarks run, so the set must outlive registration;
// both sets are globals.
void register_set(const char *label, const std::vector<candidate> *set) {
  std::string l = label;
  benchmark::RegisterBenchmark((l + "/plain").c_str(), [set](benchmark::State &s) {
    run(s, *set, small_prime_factor_plain);
  });
  benchmark::RegisterBenchmark((l + "/new").c_str(), [set](benchmark::State &s) {
    run(s, *set, small_prime_factor);
  });
  for (small_factor_path path :
       {small_factor_path::scalar, small_factor_path::sse2, small_factor_path::avx2}) {
    if (!small_factor_path_available(path)) continue;
    const char *name = path == small_factor_path::avx2   ? "/avx2"
                       : path == small_factor_path::sse2 ? "/sse2"
                                                         : "/scalar";
    benchmark::RegisterBenchmark((l + name).c_str(), [set, path](benchmark::State &s) {
      run(s, *set, [path](uint64_t k, uint32_t n, int c) {
        return small_prime_factor_on(path, k, n, c);
      });
    });
  }
}

std::map<std::string, double> ns_per_candidate;

class collect : public benchmark::ConsoleReporter {
 public:
  // Turns seconds into nanoseconds: 4096 candidates times 1000 iterations in 0.4096 s give 1e-7 s,
  // stored as 100. A run without the counter makes at() throw.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      ns_per_candidate[run.benchmark_name()] = 1e9 * run.counters.at("per_candidate");
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  small_factor_table_init();
  register_set("narrow", &narrow);
  register_set("wide", &wide);
  benchmark::Initialize(&argc, argv);
  collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char *set : {"narrow", "wide"}) {
    std::string s = set;
    // A benchmark filter can leave out either row. Testing with count first avoids the zero entry
    // that [] would insert and the division by it.
    if (!ns_per_candidate.count(s + "/plain") || !ns_per_candidate.count(s + "/new")) continue;
    double plain = ns_per_candidate[s + "/plain"], now = ns_per_candidate[s + "/new"];
    std::printf("%-6s  new %8.1f ns per candidate, plain walk %9.1f ns: %.1f times faster\n", set,
                now, plain, plain / now);
  }
  benchmark::Shutdown();
}
