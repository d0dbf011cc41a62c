// Several threads sieving consecutive blocks of one range ahead of the
// generator, which takes them back in order.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "sieve/range_sieve.h"

// A block's survivors chunk by chunk, as offsets from their chunk's start,
// turned out by the thread that sieved it, so that a consumer only adds them
// to the start.
struct chunk_lists {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> first;       // by chunk: its first offset; one more at the end
  std::vector<uint64_t> offset_sum;  // by chunk: the sum of its offsets
};

// A block's words, with its chunk lists beside them (a sieving buffer).
uint32_t *sieve_buffer_new(uint32_t words);
void sieve_buffer_free(uint32_t *words);
chunk_lists *sieve_buffer_lists(const uint32_t *words);

struct sieve_threads {
  range_sieve range;
  uint32_t threads = 1;
  uint32_t block_words = 0;
  std::vector<local_primes> locals;
  std::vector<std::thread> handles;
  std::mutex lock;  // guards everything below
  // Sieving threads wait on `changed`, the generator on `handed`. A thread
  // that may start a block is woken alone and wakes the next one if another
  // may start: waking every idle thread for each block taken or sieved keeps
  // the lock busy when the generator needs it.
  std::condition_variable changed, handed;
  bool started = false, stopping = false;
  bool lists = false;          // the blocks' chunk lists are wanted: fixed before the start
  uint32_t chunk_words = 0;
  bool far_seeded = false;     // a thread has taken the far primes' first multiples
  uint32_t seed_next = 0;      // table index of the next large prime to file
  uint64_t stream_next = 0;    // the next streamed prime's slice to file
  uint32_t seeding = 0;        // slices of them being filed
  uint32_t seeded = 0;         // threads done filing the large primes' first multiples
  uint64_t next_claim = 0;     // the next block no thread has taken
  uint64_t filed_prefix = 0;   // every block below it has filed its bucket multiples
  uint64_t taken = 0;          // blocks handed to the generator
  uint32_t places = 0;         // blocks in [taken, taken + places) may be sieved or under way
  std::vector<uint32_t *> ready;   // by block mod places: sieved, not yet taken
  std::vector<uint8_t> filed;      // by block mod places, for filed_prefix
  std::vector<uint32_t *> spare;   // buffers free to sieve into
  std::vector<uint32_t *> under_way;  // by block mod places: taken by a thread, not sieved
  std::vector<uint64_t> resumable;    // blocks set aside at their far primes that may go on
};

// Called by a sieving thread as it starts block j (tests use it to hold some
// blocks up, so that later ones finish first or are set aside for them).
extern void (*sieve_block_hook)(uint64_t j);

// The processors the generator may use: those the process may run on, and
// no more than a limit set before the generator is made (a grid client's
// allotment; 0 lifts it).
void sieve_limit_processors(uint32_t cpus);
uint32_t sieve_processors();
uint32_t default_sieving_threads();
sieve_threads *sieve_threads_create(uint64_t start, uint64_t end_bound, uint32_t limit,
                                    uint32_t block_words, uint32_t chunk_words, uint32_t threads);
// Extends the prime table as sieve_threads_create of these arguments will.
void sieve_threads_supply_table(uint64_t start, uint64_t end_bound, uint32_t limit,
                                uint32_t block_words, uint32_t threads);
// Starts the threads ahead of the first take (else the first take starts
// them), lists as sieve_threads_want_lists would settle it. The threads
// inherit the priority of the thread that starts them.
void sieve_threads_start(sieve_threads *st, bool lists);
// Asks for the chunk lists of every block; whether they come (not with one
// sieving thread, nor once the threads have started without them).
bool sieve_threads_want_lists(sieve_threads *st);
// Takes the next block in order: swaps the caller's buffer for the sieved one.
uint32_t sieve_threads_take(sieve_threads *st, uint32_t **bitmap, uint64_t *block_start);
void sieve_threads_destroy(sieve_threads *st);
