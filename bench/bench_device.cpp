// One realistic batch on the OpenCL device (pmin 10^15, kmax 10^4, n from
// 10^5 to 3*10^5, or 64 to 2000 with "short", defaults otherwise):
// prime-exponent pairs tested per second, one batch at a time and with the
// next batch queued behind the one running, beside the same Montgomery walk
// in plain C++ on all cores. The device's rules are those of its type
// ("gpu-rules" runs the GPU rules on a CPU device).
#include <benchmark/benchmark.h>
#include <primesieve.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "gpu/gpu.h"
#include "bench/plain_walk.h"
#include "gpu/montgomery.h"
#include "search/params.h"

namespace {

constexpr uint64_t pmin = 1000000000000000ull, kmax = 10000;
uint32_t nmin = 100000, nmax = 300000;

std::vector<uint64_t> batch;
device_state state;
std::map<std::string, double> rate;

void set_up_device(uint32_t vecsize) {
  params.vecsize = vecsize;
  settings.pmin = pmin;
  params.kmin = 1;
  params.kmax = kmax;
  params.nmin = nmin;
  params.nmax = nmax;
  launch.nstep = 1;
  while ((unsigned __int128)kmax << launch.nstep < pmin) launch.nstep++;
  uint32_t size = gpu_thread_setup(0, &state);
  batch.resize(size);
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, pmin, pmin + 100000000000ull);
  for (uint64_t &p : batch) p = primesieve_next_prime(&it);
  primesieve_free_iterator(&it);
}

// The first launch builds the kernels for the device (PoCL compiles them
// then, and a cold cache is several times slower): not part of the timing.
void warm_up() {
  std::vector<uint32_t> flags(batch.size());
  gpu_launch_batch(&state, batch.data(), (uint32_t)batch.size(), nullptr, nullptr);
  gpu_read_flags(&state, flags.data(), (uint32_t)flags.size());
}

void device_batch(benchmark::State &s) {
  std::vector<uint32_t> flags(batch.size());
  for (auto _ : s) {
    gpu_launch_batch(&state, batch.data(), (uint32_t)batch.size(), nullptr, nullptr);
    gpu_read_flags(&state, flags.data(), (uint32_t)flags.size());
  }
  s.counters["pairs/s"] = benchmark::Counter(
      (double)batch.size() * (nmax - nmin) * s.iterations(), benchmark::Counter::kIsRate);
}

// As a worker runs them: each batch is queued before the one before is read.
void device_queued(benchmark::State &s) {
  std::vector<uint32_t> flags(batch.size());
  const uint32_t size = (uint32_t)batch.size();
  gpu_launch_batch(&state, batch.data(), size, nullptr, nullptr);
  for (auto _ : s) {
    gpu_launch_batch(&state, batch.data(), size, nullptr, nullptr);
    gpu_read_flags(&state, flags.data(), size);
  }
  gpu_read_flags(&state, flags.data(), size);
  s.counters["pairs/s"] = benchmark::Counter(
      (double)batch.size() * (nmax - nmin) * s.iterations(), benchmark::Counter::kIsRate);
}

void processor_walk(benchmark::State &s) {
  const unsigned cores = std::thread::hardware_concurrency();
  for (auto _ : s) {
    std::atomic<size_t> next{0};
    std::atomic<uint32_t> found{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < cores; t++)
      threads.emplace_back([&] {
        uint32_t local = 0;
        for (size_t i; (i = next.fetch_add(64)) < batch.size();)
          for (size_t j = i; j < i + 64 && j < batch.size(); j++)
            local += plain_walk(batch[j], kmax, nmin, nmax);
        found += local;
      });
    for (std::thread &t : threads) t.join();
    benchmark::DoNotOptimize(found.load());
  }
  s.counters["pairs/s"] = benchmark::Counter(
      (double)batch.size() * (nmax - nmin) * s.iterations(), benchmark::Counter::kIsRate);
  s.counters["cores"] = cores;
}

class collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) rate[run.run_name.function_name] = run.counters.at("pairs/s");
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Leading arguments: "-v4" (4 lanes under the GPU rules), "short",
// "gpu-rules"; the rest goes to the benchmark library.
int main(int argc, char **argv) {
  uint32_t vecsize = 2;
  for (; argc > 1; argv[1] = argv[0], argv++, argc--) {
    const std::string a = argv[1];
    if (a == "-v4") {
      vecsize = 4;
    } else if (a == "short") {
      nmin = 64;
      nmax = 2000;
    } else if (a == "gpu-rules") {
      gpu_cpu_rules_allowed = false;
    } else {
      break;
    }
  }
  set_up_device(vecsize);
  warm_up();
  const int iterations = nmax - nmin < 10000 ? 100 : 3;
  benchmark::RegisterBenchmark("device_batch", device_batch)
      ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("device_queued", device_queued)
      ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("processor_walk_all_cores", processor_walk)
      ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  gpu_release_all(&state);
  if (rate.count("device_batch") && rate.count("processor_walk_all_cores"))
    printf("\nbatch of %zu primes, %u lanes, launch span %u; device / processor walk: %.3f "
           "(one at a time), %.3f (queued)\n",
           batch.size(), launch.lanes, launch.kernel_nstep,
           rate["device_batch"] / rate["processor_walk_all_cores"],
           rate["device_queued"] / rate["processor_walk_all_cores"]);
  return 0;
}
