// A search application that only takes primes in batches, for testing the
// driver, the sieve and the workers without a device. Test knobs come from
// the environment (this program is never installed):
//   KESTREL_NULL_BATCH       batch size (default 1000; 0: workers end at once)
//   KESTREL_NULL_DELAY_US    sleep per batch, to make a run slow
//   KESTREL_NULL_WRITE_US    sleep between the two checkpoint lines
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/driver.h"
#include "search/search.h"

namespace {

std::mutex received_lock;
uint64_t received_count = 0, received_sum = 0, flushes = 0;
const char app_line[] = "nmin=0,nmax=0,factor_count=0\n";

uint64_t knob(const char *name, uint64_t fallback) {
  const char *text = getenv(name);
  return text != nullptr ? strtoull(text, nullptr, 0) : fallback;
}

void receive(const uint64_t *batch, uint32_t count) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; i++) sum += batch[i];
  std::lock_guard<std::mutex> lock(received_lock);
  received_count += count;
  received_sum += sum;
}

void pause_us(const char *name) {
  if (uint64_t us = knob(name, 0)) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace

void search_options_done() {}

void search_init() {}

void search_check_devices() {}

void search_report_rate(double, double) {}

search_counts search_progress_counts() { return {}; }

int search_read_checkpoint(FILE *stream, uint64_t) {
  char line[sizeof app_line + 1];
  if (fgets(line, sizeof line, stream) == nullptr || strcmp(line, app_line) != 0) {
    print_stderr("Failed to read checkpoint file data!\n");
    return 0;
  }
  return 1;
}

bool search_write_checkpoint(FILE *stream, uint64_t) {
  fflush(stream);
  pause_us("KESTREL_NULL_WRITE_US");
  fputs(app_line, stream);
  return true;
}

void search_forget_checkpoint() {}

void search_start_at(uint64_t) {}

int search_fini(uint64_t) {
  printf("null application received count=%" PRIu64 ",sum=0x%016" PRIx64 ",flushes=%" PRIu64 "\n",
         received_count, received_sum, flushes);
  return 0;
}

uint32_t search_thread_init(int) { return (uint32_t)knob("KESTREL_NULL_BATCH", 1000); }

void search_thread_batch(int, uint64_t *batch, uint64_t *, uint32_t size) {
  receive(batch, size);
  pause_us("KESTREL_NULL_DELAY_US");
}

uint64_t *search_thread_batch_array(int) { return nullptr; }

bool search_thread_flush(uint32_t count, uint64_t *batch, int, uint64_t *, uint32_t) {
  receive(batch, count);
  std::lock_guard<std::mutex> lock(received_lock);
  flushes++;
  return true;
}

void search_thread_fini(int) {}
