/*
 * Hands out a range of odd numbers chunk by chunk from a small ring of sieved blocks. A request
 * first tries to refill a free slot from the sieving threads, then takes the next chunk of the
 * current block. A release counts towards freeing the slot that held the chunk, so a chunk kept
 * back keeps its whole slot from reuse. state_lock is given up while a block is taken in, so other
 * threads can go on taking and releasing chunks meanwhile.
 */
#include "sieve/generator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/driver.h"

namespace {

// Sizes come in bytes. A block is cut down to whole chunks and has at least two: 100000 with
// chunks of 32768 gives 3 chunks, or 24576 words.
void settle_sizes(prime_generator *gen, uint32_t blocksize, uint32_t chunksize, uint32_t blocks) {
  gen->block_count = blocks < 2 ? 2 : blocks > 4 ? 4 : blocks;
  chunksize &= ~3u;
  if (chunksize < 8) chunksize = 8;
  blocksize &= ~3u;
  if (blocksize / 2 < chunksize) {
    blocksize = 2 * chunksize;
    gen->chunks_per_block = 2;
  } else {
    // 2^28 bytes are 2^31 bits, so block_bits still fits in 32 bits.
    if (blocksize > 0x10000000) blocksize = 0x10000000;
    gen->chunks_per_block = blocksize / chunksize;
  }
  gen->chunk_words = chunksize / 4;
  gen->chunk_bits = 32 * gen->chunk_words;
  gen->block_words = gen->chunk_words * gen->chunks_per_block;
  gen->block_bits = 32 * gen->block_words;
}

// A resumed run may already be done: then the sieve has nothing to do.
bool range_done(uint64_t start, uint64_t pmax) { return (start | 1) > (pmax | 1); }

uint64_t sieve_start(uint64_t start, uint64_t pmax) {
  return range_done(start, pmax) ? pmax : std::max<uint64_t>(start, 2);
}

// A full count marks a free slot, whose block_start is stale or being rewritten; callers test this
// before they read it.
bool slot_live(const prime_generator *gen, const sieve_block &b) {
  return b.chunks_done < gen->chunks_per_block;
}

// Wakes every waiter at once; each re-examines the state under state_lock.
void wake_waiters(prime_generator *gen) {
  if (gen->waiter_count > 0) {
    gen->wake_semaphore.release(gen->waiter_count);
    gen->waiter_count = 0;
  }
}

// A lock for several users; nothing for a single one.
std::unique_lock<std::mutex> state_of(prime_generator *gen) {
  if (gen->single_user) return std::unique_lock<std::mutex>(gen->state_lock, std::defer_lock);
  return std::unique_lock<std::mutex>(gen->state_lock);
}

// Called with both locks held (or by the single user); gives up state_lock
// while the next block is taken from the sieving threads.
void sieve_block_into_slot(prime_generator *gen, std::unique_lock<std::mutex> &state) {
  // The search has no bound: it relies on free_blocks > 0. The slot still counts as free while
  // state_lock is given up, and only sieve_lock keeps a second thread from picking it.
  uint32_t i = 0;
  while (gen->block_slots[i].chunks_done != gen->chunks_per_block) i++;
  sieve_block &b = gen->block_slots[i];
  if (state.owns_lock()) state.unlock();
  uint32_t w = sieve_threads_take(gen->sieving, &b.bitmap, &b.block_start);
  if (!gen->single_user) state.lock();
  if (b.block_start + 2ull * gen->block_bits < gen->end) {
    b.chunks_done = 0;
  } else {
    gen->sieve_done = true;
    // Chunks past the data count as released from the start, since nobody will take them. With 4
    // chunks of 8 words and w = 17, c is 2, words 17 to 23 are cleared and chunks_done starts at
    // 1, so three releases free the slot.
    uint32_t c = w == 0 ? 0 : (w - 1) / gen->chunk_words;  // last chunk holding data
    if (w > 0) memset(b.bitmap + w, 0, ((c + 1) * gen->chunk_words - w) * sizeof(uint32_t));
    b.chunks_done = gen->chunks_per_block - c - 1;
  }
  b.chunks_taken = 0;
  gen->free_blocks--;
  // With no current block, no slot held the block that comes next, so it is this one.
  if (gen->current_block == gen->block_count) gen->current_block = (uint8_t)i;
  if (gen->single_user) return;
  gen->sieve_lock.unlock();
  wake_waiters(gen);
}

void list_of(const prime_generator *gen, const sieve_block &block, uint32_t i, chunk_list *list) {
  list->listed = gen->lists;
  if (!gen->lists) return;
  const chunk_lists *l = sieve_buffer_lists(block.bitmap);
  // Entries of first bound neighbouring chunks: with 0, 5, 9 chunk 1 has the 4 offsets from index
  // 5.
  list->offsets = l->offsets.data() + l->first[i];
  list->count = l->first[i + 1] - l->first[i];
  list->offset_sum = l->offset_sum[i];
}

uint64_t hand_out(prime_generator *gen, const uint32_t **words, chunk_list *list) {
  uint32_t b = gen->current_block;
  sieve_block &block = gen->block_slots[b];
  // Must come before chunks_taken moves on, as it is the index of this chunk.
  if (list != nullptr) list_of(gen, block, block.chunks_taken, list);
  uint64_t result = gen->next_chunk_start;
  *words = block.bitmap + (uint64_t)block.chunks_taken++ * gen->chunk_words;
  gen->next_chunk_start += 2ull * gen->chunk_bits;
  if (gen->next_chunk_start >= gen->end) {
    gen->all_taken = true;
  } else if (block.chunks_taken == gen->chunks_per_block) {
    // The next block may already be in the ring, in any slot, so it is found by its start.
    // Otherwise the mark for none stays until a block is taken in.
    gen->current_block = (uint8_t)gen->block_count;
    for (uint32_t k = 1; k < gen->block_count; k++) {
      uint32_t j = (b + k) % gen->block_count;
      const sieve_block &next = gen->block_slots[j];
      if (slot_live(gen, next) && next.block_start == gen->next_chunk_start) {
        gen->current_block = (uint8_t)j;
        break;
      }
    }
  }
  return result;
}

}  // namespace

prime_generator *generator_create(uint64_t start, uint64_t pmax, uint32_t qmax,
                                  uint32_t blocksize, uint32_t chunksize, uint32_t blocks) {
  return generator_create_threads(start, pmax, qmax, blocksize, chunksize, blocks,
                                  default_sieving_threads());
}

prime_generator *generator_create_threads(uint64_t start, uint64_t pmax, uint32_t qmax,
                                          uint32_t blocksize, uint32_t chunksize, uint32_t blocks,
                                          uint32_t threads) {
  prime_generator *gen = new (std::nothrow) prime_generator;
  if (gen == nullptr) die_errno("malloc");
  settle_sizes(gen, blocksize, chunksize, blocks);
  const bool done = range_done(start, pmax);
  gen->end = pmax | 1;
  gen->sieving = sieve_threads_create(sieve_start(start, pmax), pmax, qmax, gen->block_words,
                                      gen->chunk_words, threads);
  if (start < 2) start = 2;
  // Bits stand for odd numbers only, so a start of 100 becomes 101.
  gen->next_chunk_start = done ? start : start | 1;
  gen->sieve_done = gen->all_taken = done;
  gen->free_blocks = (uint8_t)gen->block_count;
  gen->current_block = (uint8_t)gen->block_count;
  for (uint32_t i = 0; i < gen->block_count; i++) {
    sieve_block &b = gen->block_slots[i];
    // Full counts make every slot free, matching free_blocks.
    b.chunks_done = b.chunks_taken = gen->chunks_per_block;
    b.bitmap = sieve_buffer_new(gen->block_words);
  }
  return gen;
}

void generator_supply_table(uint64_t start, uint64_t pmax, uint32_t qmax, uint32_t blocksize,
                            uint32_t chunksize, uint32_t blocks) {
  // Only carries the settled sizes, so that the table is built for the same block as the
  // generator's.
  prime_generator sizes;
  settle_sizes(&sizes, blocksize, chunksize, blocks);
  sieve_threads_supply_table(sieve_start(start, pmax), pmax, qmax, sizes.block_words,
                             default_sieving_threads());
}

void generator_start(prime_generator *gen, bool lists) { sieve_threads_start(gen->sieving, lists); }

namespace {

uint64_t get_chunk(prime_generator *gen, const uint32_t **words, chunk_list *list) {
  std::unique_lock<std::mutex> state = state_of(gen);
  const uint64_t none = gen->end;  // pmax | 1
  if (list != nullptr && !gen->lists_asked) {
    gen->lists_asked = true;
    gen->lists = sieve_threads_want_lists(gen->sieving);
  }
  if (gen->all_taken) return none;
  for (;;) {
    // Refilling comes before handing out, to keep the ring full. If another thread holds
    // sieve_lock, this one goes on with the current block instead of blocking.
    if (!gen->sieve_done && gen->free_blocks > 0 &&
        (gen->single_user || gen->sieve_lock.try_lock())) {
      sieve_block_into_slot(gen, state);
      break;
    }
    if (gen->current_block != gen->block_count) break;
    // Counted before the unlock: a wake-up that comes before the acquire leaves a permit, so it
    // isn't lost.
    gen->waiter_count++;
    state.unlock();
    gen->wake_semaphore.acquire();
    state.lock();
    if (gen->all_taken) return none;
  }
  return hand_out(gen, words, list);
}

}  // namespace

uint64_t generator_get_chunk(prime_generator *gen, const uint32_t **words) {
  return get_chunk(gen, words, nullptr);
}

uint64_t generator_get_chunk_list(prime_generator *gen, const uint32_t **words,
                                  chunk_list *list) {
  return get_chunk(gen, words, list);
}

void generator_release_chunk(prime_generator *gen, uint64_t start) {
  std::unique_lock<std::mutex> state = state_of(gen);
  for (uint32_t i = 0; i < gen->block_count; i++) {
    sieve_block &b = gen->block_slots[i];
    if (!slot_live(gen, b) || start < b.block_start ||
        start >= b.block_start + 2ull * gen->block_bits)
      continue;
    if (++b.chunks_done == gen->chunks_per_block) {
      // Only the step from no free slot to one matters to waiters; if a slot was free already,
      // they wait for the thread taking a block in, which wakes them itself.
      if (gen->free_blocks++ == 0) wake_waiters(gen);
    }
    return;
  }
}

uint64_t generator_position(const prime_generator *gen) { return gen->next_chunk_start; }

void generator_destroy(prime_generator *gen) {
  for (uint32_t i = 0; i < gen->block_count; i++) sieve_buffer_free(gen->block_slots[i].bitmap);
  sieve_threads_destroy(gen->sieving);
  delete gen;
}
