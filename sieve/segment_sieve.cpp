/*
 * Walks a range of odd numbers one segment per call, each segment being one block of a
 * single-threaded range sieve. That sieve is built on the first call for a segment, since the
 * block size comes from the capacity passed there.
 */
#include <new>

#include "driver/driver.h"
#include "sieve/range_sieve.h"

namespace {

void drop_range(segment_sieve *sieve) {
  if (sieve->range != nullptr) range_free(sieve->range);
  delete sieve->range;
  delete sieve->local;
  sieve->range = nullptr;
  sieve->local = nullptr;
}

void start_range(segment_sieve *sieve, uint32_t capacity) {
  sieve->range = new (std::nothrow) range_sieve;
  sieve->local = new (std::nothrow) local_primes;
  if (sieve->range == nullptr || sieve->local == nullptr) die_errno("malloc");
  range_init(sieve->range, sieve->position, sieve->end, sieve->limit, capacity, 1);
  range_seed_all(sieve->range);
  local_init(sieve->local, sieve->range, 0);
  sieve->capacity = capacity;
  sieve->next_block = 0;
}

}  // namespace

void segment_sieve_init(segment_sieve *sieve, uint64_t start, uint64_t end_bound, uint32_t limit) {
  // Any start below 3 becomes 3, which keeps 1 out of the survivors.
  if (start < 2) start = 2;
  sieve->position = start | 1;
  sieve->end = end_bound | 1;
  sieve->limit = limit;
  sieve->capacity = 0;
  sieve->range = nullptr;
  sieve->local = nullptr;
}

uint32_t segment_sieve_next(segment_sieve *sieve, uint32_t *bitmap, uint32_t capacity_words,
                            uint64_t *segment_start) {
  *segment_start = sieve->position;
  if (sieve->position >= sieve->end) return 0;
  if (sieve->range == nullptr || capacity_words != sieve->capacity) {
    // A new capacity rebuilds from the current position, so no segment is repeated, but all the
    // seeding is done again.
    drop_range(sieve);
    start_range(sieve, capacity_words);
  }
  const uint32_t words = range_sieve_block(sieve->range, sieve->local, sieve->next_block++, bitmap);
  // A word spans 64 in value. Comparing the distance left, before adding, avoids overflow near
  // 2^64 and stops position exactly at end.
  if (sieve->end - sieve->position < 64ull * capacity_words)
    sieve->position = sieve->end;
  else
    sieve->position += 64ull * capacity_words;
  return words;
}

void segment_sieve_free(segment_sieve *sieve) { drop_range(sieve); }
