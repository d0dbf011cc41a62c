// A fork and join per batch: the worker and the helpers take the batch's
// pieces one at a time, so a helper that the system holds up delays no more
// than the piece in its hands.
#include "search/decode_pool.h"

#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver/platform.h"
#include "driver/variant.h"

namespace {

// One call of decode_pool_run; it lives on the caller's stack until every
// piece taken has ended.
struct job {
  void (*task)(void *, uint32_t);
  void *context;
  uint32_t count;
  uint32_t taken = 0;  // pieces handed out
  uint32_t ended = 0;
};

std::mutex lock;
std::condition_variable work_ready;  // a job has pieces left, or the pool stops
std::condition_variable job_ended;
std::vector<job *> open_jobs;        // with pieces left, oldest first
std::vector<std::thread> helpers;
bool stopping = false;

// Hands out the next piece of j; the caller holds the lock.
uint32_t take_piece(job *j) {
  const uint32_t index = j->taken++;
  if (j->taken == j->count) std::erase(open_jobs, j);
  return index;
}

void run_piece(std::unique_lock<std::mutex> &held, job *j, uint32_t index) {
  held.unlock();
  j->task(j->context, index);
  held.lock();
  if (++j->ended == j->count) job_ended.notify_all();
}

void helper_main() {
  set_thread_priority(settings.priority);
  std::unique_lock<std::mutex> held(lock);
  for (;;) {
    work_ready.wait(held, [] { return stopping || !open_jobs.empty(); });
    if (open_jobs.empty()) return;
    job *j = open_jobs.front();
    run_piece(held, j, take_piece(j));
  }
}

}  // namespace

uint32_t decode_pool_default(int workers) {
  // The grid client's processors are the allotment the sieve already takes.
  if (variant_grid) return 0;
  cpu_set_t set;
  int cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return cpus > workers ? (uint32_t)(cpus - workers) : 0;
}

void decode_pool_start(uint32_t threads) {
  stopping = false;
  for (uint32_t i = 0; i < threads; i++) helpers.emplace_back(helper_main);
}

void decode_pool_stop() {
  {
    std::lock_guard<std::mutex> held(lock);
    stopping = true;
  }
  work_ready.notify_all();
  for (std::thread &t : helpers) t.join();
  helpers.clear();
}

uint32_t decode_pool_threads() { return (uint32_t)helpers.size(); }

void decode_pool_run(void (*task)(void *, uint32_t), void *context, uint32_t count) {
  if (count == 0) return;
  job j = {task, context, count};
  std::unique_lock<std::mutex> held(lock);
  open_jobs.push_back(&j);
  if (count > 1) work_ready.notify_all();
  while (j.taken < j.count) run_piece(held, &j, take_piece(&j));
  job_ended.wait(held, [&] { return j.ended == j.count; });
}
