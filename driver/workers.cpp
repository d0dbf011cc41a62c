#include "driver/workers.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "driver/driver.h"
#include "driver/platform.h"
#include "driver/state.h"
#include "search/search.h"

std::atomic<bool> stop_requested{false};
std::atomic<bool> stop_patient{false};
std::atomic<bool> pause_requested{false};
std::atomic<bool> worker_finished{false};
std::counting_semaphore<0x7fffffff> paused_sem{0};
std::counting_semaphore<0x7fffffff> resume_sem{0};
prime_generator *generator = nullptr;
std::atomic<uint64_t> chunk_wait_us{0};

worker_batch allocate_batch(uint32_t size) {
  void *memory = malloc(size * 8ull + 16);
  if (memory == nullptr) die_errno("malloc");
  uintptr_t aligned = ((uintptr_t)memory + 15) & ~(uintptr_t)15;
  return {memory, (uint64_t *)aligned};
}

// The array for the next batch: the application's own when it has one.
void next_array(int thread, uint64_t *&batch) {
  if (uint64_t *array = search_thread_batch_array(thread)) batch = array;
}

// Turns every set bit of a chunk into a prime of the batch, whole words at a
// time while they fit (slots past their primes are rewritten later); the sum
// is taken over the written primes after. Locals, as the batch could alias
// the tallies.
void feed_chunk(int thread, uint64_t start, const uint32_t *words, uint32_t word_count,
                uint64_t *&batch, uint64_t *previous, uint32_t size, uint32_t &count,
                worker_tallies &tally) {
  uint32_t c = count, from = c;
  uint64_t sum = 0;
  for (uint32_t w = 0;;) {
    c += chunk_primes(words, &w, word_count, start, batch + c, size - c);
    if (w == word_count) break;
    // Too few slots for a whole word: this one a bit at a time, the batch
    // sent as soon as it is full.
    const uint64_t base = start + 64 * (uint64_t)w;
    for (uint32_t bits = words[w++]; bits != 0; bits &= bits - 1) {
      batch[c++] = base + 2 * (uint32_t)__builtin_ctz(bits);
      if (c == size) {
        for (uint32_t i = from; i < size; i++) sum += batch[i];
        tally.taken += size - from;
        tally.taken_sum += sum;
        search_thread_batch(thread, batch, previous, size);
        next_array(thread, batch);
        c = from = 0;
        sum = 0;
      }
    }
  }
  for (uint32_t i = from; i < c; i++) sum += batch[i];
  tally.taken += c - from;
  tally.taken_sum += sum;
  count = c;
}

namespace {

// The same from the chunk's list: each prime is the start plus its offset,
// and the tally comes from the list's count and sum.
void feed_list(int thread, uint64_t start, const chunk_list &list, uint64_t *&batch,
               uint64_t *previous, uint32_t size, uint32_t &count, worker_tallies &tally) {
  uint32_t c = count;
  for (uint32_t i = 0; i < list.count;) {
    const uint32_t n = std::min(list.count - i, size - c);
    const uint32_t *__restrict offsets = list.offsets + i;
    uint64_t *__restrict out = batch + c;
    for (uint32_t k = 0; k < n; k++) out[k] = start + offsets[k];
    c += n;
    i += n;
    if (c == size) {
      search_thread_batch(thread, batch, previous, size);
      next_array(thread, batch);
      c = 0;
    }
  }
  tally.taken += list.count;
  tally.taken_sum += list.count * start + list.offset_sum;
  count = c;
}

void publish(int thread, const worker_tallies &tally, bool tested) {
  run.worker_tally[thread].count = tally.taken;
  run.worker_tally[thread].sum = tally.taken_sum;
  run.worker_tally[thread].untested = !tested;
}

// Every chunk below pmax has been handed out.
bool generator_exhausted() {
  std::lock_guard<std::mutex> lock(generator->state_lock);
  return generator_position(generator) >= settings.pmax;
}

// How long a stop waits for the batches on the devices before giving them up.
constexpr uint64_t stop_grace_us = 3000000;
std::atomic<uint64_t> stop_seen_us{0};

}  // namespace

bool stop_overdue() {
  if (!stop_requested.load(std::memory_order_relaxed)) return false;
  if (stop_patient.load(std::memory_order_relaxed)) return false;
  const uint64_t now = wall_clock_us();
  uint64_t seen = 0;
  if (stop_seen_us.compare_exchange_strong(seen, now)) seen = now;  // the first to notice
  return now - seen >= stop_grace_us;
}

int worker_main(int thread) {
  set_thread_priority(settings.priority);
  fprintf(stderr, "%sThread %d starting\n", msg_prefix, thread);
  const uint32_t words = generator->chunk_words;
  const uint32_t size = search_thread_init(thread);
  if (size == 0) {
    paused_sem.release();
    return 0;
  }
  worker_batch batch = allocate_batch(size), previous = allocate_batch(size);
  uint64_t *primes = batch.primes;
  next_array(thread, primes);
  uint32_t count = 0;
  uint64_t start = 0;
  worker_tallies tally;
  bool tested = true;  // once a batch is given up, no later flush makes up for it
  while (!stop_requested.load(std::memory_order_relaxed)) {
    const uint32_t *chunk;
    chunk_list list;
    const uint64_t asked = wall_clock_us();
    start = generator_get_chunk_list(generator, &chunk, &list);
    chunk_wait_us.fetch_add(wall_clock_us() - asked, std::memory_order_relaxed);
    if (start >= settings.pmax) break;
    if (list.listed)
      feed_list(thread, start, list, primes, previous.primes, size, count, tally);
    else
      feed_chunk(thread, start, chunk, words, primes, previous.primes, size, count, tally);
    generator_release_chunk(generator, start);
    if (pause_requested.load(std::memory_order_acquire)) {
      tested = search_thread_flush(count, primes, thread, previous.primes, size) && tested;
      publish(thread, tally, tested);
      paused_sem.release();
      resume_sem.acquire();
      next_array(thread, primes);
      count = 0;
    }
  }
  tested = search_thread_flush(count, primes, thread, previous.primes, size) && tested;
  publish(thread, tally, tested);
  search_thread_fini(thread);
  // A stop that came after the last chunk was handed out interrupted nothing.
  const bool completed = start >= settings.pmax || (tested && generator_exhausted());
  fprintf(stderr, completed ? "\n%sThread %d completed" : "\n%sThread %d interrupted", msg_prefix,
          thread);
  worker_finished.store(true);
  paused_sem.release();
  free(batch.memory);
  free(previous.memory);
  return 0;
}

namespace {

pthread_t handles[max_workers];
int exit_status[max_workers];
bool ended[max_workers];
std::mutex ended_lock;
std::condition_variable ended_signal;

void *worker_entry(void *arg) {
  int thread = (int)(intptr_t)arg;
  int status = worker_main(thread);
  std::lock_guard<std::mutex> lock(ended_lock);
  exit_status[thread] = status;
  ended[thread] = true;
  ended_signal.notify_all();
  return nullptr;
}

int first_ended() {
  for (int i = 0; i < max_workers; i++)
    if (ended[i]) return i;
  return -1;
}

}  // namespace

void start_workers(int n) {
  for (int i = 0; i < n; i++) {
    int rc = pthread_create(&handles[i], nullptr, worker_entry, (void *)(intptr_t)i);
    if (rc != 0) {
      errno = rc;
      die_errno("_beginthreadex");
    }
  }
}

int wait_any_worker(uint64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(ended_lock);
  ended_signal.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [] { return first_ended() >= 0; });
  return first_ended();
}

int worker_exit_status(int thread) {
  std::lock_guard<std::mutex> lock(ended_lock);
  return exit_status[thread];
}

namespace {
std::atomic<bool> all_ended{false};
}  // namespace

bool workers_ended() { return all_ended.load(); }

void join_workers(int n, int *status) {
  for (int i = 0; i < n; i++) pthread_join(handles[i], nullptr);
  all_ended.store(true);
  std::lock_guard<std::mutex> lock(ended_lock);
  for (int i = 0; i < n; i++) status[i] = exit_status[i];
}
