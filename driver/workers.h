// Worker threads and the pause protocol between them and the main thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <semaphore>

#include "sieve/generator.h"

// Byte flags polled once per chunk. Only pause_requested is ever cleared,
// and only by the main thread.
extern std::atomic<bool> stop_requested;
extern std::atomic<bool> pause_requested;
extern std::atomic<bool> worker_finished;
// Set with stop_requested when nothing hurries the stop (the stop rule):
// batches on the devices are then waited for, not given up. A signal clears it.
extern std::atomic<bool> stop_patient;

extern std::counting_semaphore<0x7fffffff> paused_sem;
extern std::counting_semaphore<0x7fffffff> resume_sem;

extern prime_generator *generator;

// The workers' time waiting for the generator's next chunk, summed
// (microseconds): while it grows, the device and the sieve wait on each other.
extern std::atomic<uint64_t> chunk_wait_us;

int worker_main(int thread);

// A batch array on a 16-byte boundary; memory is what to free.
struct worker_batch {
  void *memory;
  uint64_t *primes;
};
worker_batch allocate_batch(uint32_t size);

struct worker_tallies {
  uint64_t taken = 0;
  uint64_t taken_sum = 0;
};

// Turns every set bit of a chunk into a prime of the batch, handing each
// full batch to the application; batch then names the array for the next.
void feed_chunk(int thread, uint64_t start, const uint32_t *words, uint32_t word_count,
                uint64_t *&batch, uint64_t *previous, uint32_t size, uint32_t &count,
                worker_tallies &tally);

// Starts worker 0 .. n-1 in index order; a failure ends the process.
void start_workers(int n);
// Waits up to timeout_ms for any worker to end. Returns the index of the
// lowest ended worker, or -1 on time-out.
int wait_any_worker(uint64_t timeout_ms);
// Waits for every worker; returns the exit status of each.
void join_workers(int n, int *status);
int worker_exit_status(int thread);
