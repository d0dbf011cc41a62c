// Who computes a batch's starting residues under the GPU rules (PoCL under
// the test-only knob KESTREL_TEST_GPU_RULES=1), in process: a batch launched
// onto a device with nothing left on it gets them from start_ns, so that a
// device faster than the worker is not held to the worker's pace.
#include <gtest/gtest.h>
#include <primesieve.h>

#include <cstdlib>
#include <vector>

#include "driver/driver.h"
#include "gpu/gpu.h"
#include "search/decode_pool.h"
#include "search/params.h"
#include "search/search.h"

namespace {

std::vector<uint64_t> primes_from(uint64_t from, uint32_t count) {
  std::vector<uint64_t> primes(count);
  primesieve_iterator it;
  primesieve_init(&it);
  primesieve_jump_to(&it, from, from + (1ull << 32));
  for (uint64_t &p : primes) p = primesieve_next_prime(&it);
  primesieve_free_iterator(&it);
  return primes;
}

TEST(BatchStarts, AnIdleDeviceUnderTheGpuRulesComputesThem) {
  setenv("KESTREL_TEST_GPU_RULES", "1", 1);
  setenv("POCL_MAX_PTHREAD_COUNT", "2", 1);
  // A short exponent range and k far below p: no prime is flagged.
  params.twin = false;
  params.search_sign = 1;
  params.vecsize = 2;
  params.mthreads = 1;
  params.kmin = 1;
  params.kmax = 10001;
  params.nmin = 64;
  params.nmax = 2000;
  params.device = -1;
  settings.pmin = 1000000000000000ull;
  gpu_forget_launch_parameters();
  launch.nstep = 37;  // the least s with kmax*2^s >= pmin
  decode_threads_option = 0;
  search_slots_init(1);
  testing::internal::CaptureStdout();
  const uint32_t size = search_thread_init(0);
  testing::internal::GetCapturedStdout();
  ASSERT_GT(size, 0u);
  EXPECT_FALSE(launch.cpu_schedule) << "the knob did not give the GPU rules";

  std::vector<uint64_t> batch = primes_from(settings.pmin, size);
  const uint64_t batches = timing.batches, by_device = timing.device_starts;
  for (int round = 0; round < 2; round++) {
    // Each batch goes onto a device that has nothing left: the flush before
    // took every batch back.
    search_thread_batch(0, batch.data(), nullptr, size);
    EXPECT_TRUE(search_thread_flush(0, batch.data(), 0, nullptr, size));
  }
  EXPECT_EQ(timing.batches - batches, 2u);
  EXPECT_EQ(timing.device_starts - by_device, 2u);
  search_thread_fini(0);
  search_slots_free();
  unsetenv("KESTREL_TEST_GPU_RULES");
}

}  // namespace
