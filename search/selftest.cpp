// The device self-test as the search runs it: the short form on each
// worker's device before sieving, the whole one for --selftest.
#include <vector>

#include "driver/driver.h"
#include "gpu/selftest.h"
#include "search/params.h"

void search_check_devices() {
  for (int t = 0; t < settings.nthreads; t++) gpu_check_device(worker_device(t));
}

int search_selftest() {
  std::vector<int> devices;
  int failures = 0;
  for (int t = 0; t < settings.nthreads; t++) {
    const int device = worker_device(t);
    bool seen = false;
    for (int d : devices) seen |= d == device;
    if (seen) continue;
    devices.push_back(device);
    failures += gpu_selftest(device);
  }
  return failures == 0 ? 0 : -150;
}
