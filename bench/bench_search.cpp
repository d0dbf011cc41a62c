// kestrel-cl on a fixed workload, with where the workers' time went. The
// program's own summary line gives p/sec. Other options replace the workload.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/platform.h"
#include "search/search.h"

int main(int argc, char **argv) {
  std::vector<std::string> args = {argv[0]};
  if (argc > 1)
    args.assign(argv, argv + argc);
  else
    args.insert(args.end(), {"-p", "1e15", "-P", "1000000020000000", "-k", "1", "-K", "10000", "-n",
                             "100000", "-N", "300000", "-q", "-f", "bench_factors.txt"});
  std::vector<char *> vector;
  for (std::string &a : args) vector.push_back(a.data());
  vector.push_back(nullptr);
  uint64_t start = wall_clock_us();
  int status = driver_main((int)args.size(), vector.data());
  double wall = (double)(wall_clock_us() - start);
  auto share = [&](const std::atomic<uint64_t> &us) { return 100.0 * (double)us.load() / wall; };
  fprintf(stderr,
          "workers, share of wall time (%" PRIu64 " batches): waiting for the device %.1f%%, "
          "starting residues %.1f%%, writes and launches %.1f%%, decoding %.1f%%\n",
          timing.batches.load(), share(timing.wait_us), share(timing.prepare_us),
          share(timing.launch_us), share(timing.decode_us));
  return status;
}
