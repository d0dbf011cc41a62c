// Run state of the main thread, shared within the driver.
#pragma once
#include <cstdint>
#include <ctime>

constexpr int max_workers = 32;

struct worker_record {
  uint64_t count;  // primes taken from the generator
  uint64_t sum;    // their sum modulo 2^64
  bool untested;   // a stop gave up some of them before they were tested
};

struct run_state {
  uint64_t start_p = 0;
  uint64_t program_start_us = 0;
  uint64_t sieve_start_us = 0;
  uint64_t sieve_start_cpu_us = 0;
  time_t sieve_start_time = 0;
  uint64_t report_interval_us = 0;
  uint64_t checkpoint_interval_us = 0;
  uint64_t last_report_us = 0;
  uint64_t last_report_cpu_us = 0;
  uint64_t last_report_p = 0;
  uint64_t last_checkpoint_us = 0;
  uint64_t last_checkpoint_p = 0;
  uint64_t count_base = 0;
  uint64_t sum_base = 0;
  // Each record is written by its worker before it pauses or ends, and read
  // by the main thread only while every worker is paused or gone.
  worker_record worker_tally[max_workers] = {};
};

extern run_state run;

// Called once as the process ends, by exit_process or a re-raised signal:
// what the driver holds for the run's life is let go (the checkpoint's lock).
extern void (*before_exit)();

inline bool any_untested() {
  for (const worker_record &r : run.worker_tally)
    if (r.untested) return true;
  return false;
}

// Count and sum of the primes handed out, over all runs that led here.
inline void tally_totals(uint64_t *count, uint64_t *sum) {
  *count = run.count_base;
  *sum = run.sum_base;
  for (const worker_record &r : run.worker_tally) {
    *count += r.count;
    *sum += r.sum;
  }
}
