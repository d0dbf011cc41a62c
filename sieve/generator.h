// The prime generator shared by the workers: blocks are sieved ahead by the
// sieving threads, taken into a ring of slots in order and handed out in
// chunks, in strictly increasing order.
#pragma once
#include <cstdint>
#include <mutex>
#include <semaphore>

#include "sieve/sieve_threads.h"

struct sieve_block {
  uint32_t chunks_done = 0;   // released chunks, plus chunks without data
  uint32_t chunks_taken = 0;
  uint64_t block_start = 0;   // odd number of bit 0
  uint32_t *bitmap = nullptr;
};

constexpr int max_block_count = 4;

struct prime_generator {
  std::mutex state_lock;  // guards everything below except the sieve
  std::mutex sieve_lock;  // held by the one thread taking a block in; only try-locked
  std::counting_semaphore<0x7fffffff> wake_semaphore{0};
  uint32_t waiter_count = 0;
  uint64_t next_chunk_start = 0;
  uint8_t free_blocks = 0;
  uint8_t current_block = 0;  // block_count: none
  bool sieve_done = false;
  bool all_taken = false;
  // One user that releases every chunk before asking for the next: no lock
  // is taken and a request never waits.
  bool single_user = false;
  uint32_t chunk_words = 0, chunk_bits = 0, chunks_per_block = 0;
  uint32_t block_words = 0, block_bits = 0, block_count = 0;
  sieve_block block_slots[max_block_count];
  uint64_t end = 0;                 // pmax | 1
  sieve_threads *sieving = nullptr;  // guarded by sieve_lock
  bool lists_asked = false, lists = false;  // whether the sieving threads list the chunks
};

// A chunk's survivors as offsets from its start, listed by the thread that
// sieved its block.
struct chunk_list {
  const uint32_t *offsets = nullptr;
  uint32_t count = 0;
  uint64_t offset_sum = 0;
  bool listed = false;  // else only the words hold them
};

// The primes of words[*w..count) of a chunk from `start`, written to out
// two words at a time while at least 64 of the `room` slots are left; *w
// moves past the words taken. Returns how many primes were written; slots
// after them may be written too, but none past the room.
uint32_t chunk_primes(const uint32_t *words, uint32_t *w, uint32_t count, uint64_t start,
                      uint64_t *out, uint32_t room);
// chunk_primes counts and walks the bits with popcnt, tzcnt and blsr where the
// processor has them; the plain way on its own, so tests can compare the two.
uint32_t chunk_primes_plain(const uint32_t *words, uint32_t *w, uint32_t count, uint64_t start,
                            uint64_t *out, uint32_t room);

prime_generator *generator_create(uint64_t start, uint64_t pmax, uint32_t qmax,
                                  uint32_t blocksize, uint32_t chunksize, uint32_t blocks);
// The same with a given number of sieving threads (generator_create takes
// default_sieving_threads()).
prime_generator *generator_create_threads(uint64_t start, uint64_t pmax, uint32_t qmax,
                                          uint32_t blocksize, uint32_t chunksize, uint32_t blocks,
                                          uint32_t threads);
// Extends the prime table as generator_create of these arguments will (a
// start-up does it on another thread while it checks the devices).
void generator_supply_table(uint64_t start, uint64_t pmax, uint32_t qmax, uint32_t blocksize,
                            uint32_t chunksize, uint32_t blocks);
// Starts the sieving threads before the first request (which otherwise
// starts them), so that the first blocks are sieved while the consumers set
// up: lists tells whether the consumers take the chunk lists
// (generator_get_chunk_list). The sieving threads inherit the priority of
// the calling thread.
void generator_start(prime_generator *gen, bool lists);
// Lends the next chunk's chunk_words words; a start >= pmax means no more work.
uint64_t generator_get_chunk(prime_generator *gen, const uint32_t **words);
// The same, with the chunk's list: the first call asks the sieving threads to
// list every block, which they do unless they have started without it.
uint64_t generator_get_chunk_list(prime_generator *gen, const uint32_t **words,
                                  chunk_list *list);
void generator_release_chunk(prime_generator *gen, uint64_t start);
// Start of the next chunk to hand out; the caller holds state_lock (or is
// the only user).
uint64_t generator_position(const prime_generator *gen);
void generator_destroy(prime_generator *gen);
