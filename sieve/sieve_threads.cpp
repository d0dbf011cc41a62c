#include "sieve/sieve_threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdlib>
#include <new>

#include "driver/driver.h"
#include "sieve/cpu_share.h"

void (*sieve_block_hook)(uint64_t j) = nullptr;

namespace {

// The block's survivors, chunk by chunk, as offsets from each chunk's start;
// the words past `words` (the last block's) hold none.
void list_block(const sieve_threads *st, const uint32_t *block, uint32_t words) {
  chunk_lists *l = sieve_buffer_lists(block);
  const uint64_t count = chunk_bit_count(block, words);
  const uint32_t chunks = st->block_words / st->chunk_words;
  if (l->offsets.size() < count + 64) l->offsets.resize(count + 64);
  l->first.resize(chunks + 1);
  l->offset_sum.resize(chunks);
  uint32_t at = 0;
  for (uint32_t c = 0; c < chunks; c++) {
    l->first[c] = at;
    const uint32_t from = std::min(c * st->chunk_words, words);
    const uint32_t to = std::min(from + st->chunk_words, words);
    const uint32_t n = chunk_offsets(block + from, to - from, l->offsets.data() + at);
    uint64_t sum = 0;
    for (uint32_t i = at; i < at + n; i++) sum += l->offsets[i];
    l->offset_sum[c] = sum;
    at += n;
  }
  l->first[chunks] = at;
}

// Takes slices [from, to) of [*next, end) until none is left and seeds
// each with the lock given up.
template <typename T, typename Seed>
void take_slices(sieve_threads *st, T *next, T end, T slice, std::unique_lock<std::mutex> &held,
                 Seed seed) {
  while (*next < end && !st->stopping) {
    const T from = *next;
    *next = (T)std::min<uint64_t>((uint64_t)from + slice, end);
    const T to = *next;
    st->seeding++;
    held.unlock();
    seed(from, to);
    held.lock();
    st->seeding--;
  }
}

// Files the large primes' first multiples a slice at a time, as writer
// `writer`: the table's by index, then the primes past it, sieved in slices
// of numbers side by side.
void seed_slices(sieve_threads *st, uint32_t writer, std::unique_lock<std::mutex> &held) {
  range_sieve *r = &st->range;
  take_slices<uint32_t>(st, &st->seed_next, r->prime_count, 1u << 20, held,
                        [&](uint32_t from, uint32_t to) { range_seed_large(r, writer, from, to); });
  take_slices<uint64_t>(st, &st->stream_next, r->stream_to, 1ull << 25, held,
                        [&](uint64_t from, uint64_t to) { range_seed_stream(r, writer, from, to); });
}

bool seed_done(const sieve_threads *st) { return st->seeded == st->threads && st->seeding == 0; }

// The threads file the first multiples of the large primes, a slice at a
// time, with the thread waiting for the first block; then they wait for each
// other: block 0 needs them all.
void seed(sieve_threads *st, uint32_t t, std::unique_lock<std::mutex> &held) {
  if (!st->far_seeded) {
    st->far_seeded = true;
    held.unlock();
    far_seed(&st->range, t);
    held.lock();
  }
  seed_slices(st, t, held);
  st->seeded++;
  if (seed_done(st)) st->changed.notify_all();
  st->changed.wait(held, [&] { return seed_done(st) || st->stopping; });
}

// Only bucket primes file multiples into later blocks.
bool windowed(const sieve_threads *st) { return range_has_buckets(&st->range); }

// Block j may start once every block that can file a bucket multiple into it
// has filed them (those at least `window` blocks before it) and a buffer is
// free.
bool may_start(const sieve_threads *st, uint64_t j) {
  return (!windowed(st) || j < st->filed_prefix + st->range.window) &&
         j < st->taken + st->places && !st->spare.empty();
}

// Block j has filed its bucket multiples.
void filed(sieve_threads *st, uint64_t j) {
  st->filed[j % st->places] = 1;
  const uint64_t before = st->filed_prefix;
  while (st->filed_prefix < st->range.block_total && st->filed[st->filed_prefix % st->places]) {
    st->filed[st->filed_prefix % st->places] = 0;
    st->filed_prefix++;
  }
  if (st->filed_prefix != before) st->changed.notify_one();
}

void publish(sieve_threads *st, uint64_t j) {
  const uint32_t at = (uint32_t)(j % st->places);
  st->ready[at] = st->under_way[at];
  st->under_way[at] = nullptr;
  if (j == st->taken) st->handed.notify_one();
}

// After a thread's turn at block j: the blocks that may go on join the
// others, and block j is published if it is sieved.
void settle(sieve_threads *st, uint64_t j, bool sieved, std::vector<uint64_t> &resumable) {
  st->resumable.insert(st->resumable.end(), resumable.begin(), resumable.end());
  resumable.clear();
  if (sieved) publish(st, j);
}

bool may_work(const sieve_threads *st) {
  return !st->resumable.empty() ||
         (st->next_claim < st->range.block_total && may_start(st, st->next_claim));
}

// The earliest block that may go on is the one later blocks wait for.
uint64_t take_resumable(sieve_threads *st) {
  auto first = std::min_element(st->resumable.begin(), st->resumable.end());
  const uint64_t j = *first;
  st->resumable.erase(first);
  return j;
}

// Each thread goes on with a block set aside, or else takes the next block
// when it may start, so a thread that gets less of the processor simply
// sieves fewer blocks, and none waits while there is a block to sieve.
void sieve_loop(sieve_threads *st, uint32_t t) {
  // A user (and a test) can tell the sieving threads from the OpenCL driver's.
  pthread_setname_np(pthread_self(), "sieve");
  std::unique_lock<std::mutex> held(st->lock);
  seed(st, t, held);
  std::vector<uint64_t> resumable;
  for (;;) {
    st->changed.wait(held, [&] {
      return st->stopping || may_work(st) ||
             (st->next_claim >= st->range.block_total && st->resumable.empty());
    });
    if (st->stopping || !may_work(st)) return;
    bool sieved;
    uint64_t j;
    uint32_t *buffer;
    if (!st->resumable.empty()) {
      j = take_resumable(st);
      buffer = st->under_way[j % st->places];
      if (may_work(st)) st->changed.notify_one();
      held.unlock();
      cpu_share_hold();
      sieved = far_resume(&st->range, t, j, &resumable);
    } else {
      j = st->next_claim++;
      if (may_work(st)) st->changed.notify_one();
      buffer = st->spare.back();
      st->spare.pop_back();
      st->under_way[j % st->places] = buffer;
      held.unlock();
      if (sieve_block_hook != nullptr) sieve_block_hook(j);
      cpu_share_hold();
      range_sieve_near(&st->range, &st->locals[t], j, buffer);
      if (windowed(st)) {
        held.lock();
        filed(st, j);
        held.unlock();
      }
      sieved = range_sieve_far(&st->range, t, j, buffer, &resumable);
    }
    if (sieved && st->lists) list_block(st, buffer, range_block_words(&st->range, j));
    cpu_share_release();
    held.lock();
    settle(st, j, sieved, resumable);
  }
}

// With the lock held.
void start_threads(sieve_threads *st) {
  if (st->started) return;
  st->started = true;
  for (uint32_t t = 0; t < st->threads; t++) st->handles.emplace_back(sieve_loop, st, t);
}

// More threads than blocks would only wait.
uint32_t threads_for(uint64_t start, uint64_t end_bound, uint32_t block_words, uint32_t threads) {
  return (uint32_t)std::clamp<uint64_t>(range_block_count(start, end_bound, block_words), 1,
                                        threads);
}

}  // namespace

namespace {
uint32_t processor_limit = 0;
constexpr size_t buffer_head = 64;  // the lists' pointer, and the words on a cache line
}

uint32_t *sieve_buffer_new(uint32_t words) {
  char *memory = (char *)malloc(buffer_head + words * sizeof(uint32_t));
  chunk_lists *lists = new (std::nothrow) chunk_lists;
  if (memory == nullptr || lists == nullptr) die_errno("malloc");
  memcpy(memory, &lists, sizeof lists);
  return (uint32_t *)(memory + buffer_head);
}

chunk_lists *sieve_buffer_lists(const uint32_t *words) {
  chunk_lists *lists;
  memcpy(&lists, (const char *)words - buffer_head, sizeof lists);
  return lists;
}

void sieve_buffer_free(uint32_t *words) {
  if (words == nullptr) return;
  delete sieve_buffer_lists(words);
  free((char *)words - buffer_head);
}

void sieve_limit_processors(uint32_t cpus) { processor_limit = cpus; }

uint32_t sieve_processors() {
  cpu_set_t set;
  uint32_t cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = (uint32_t)CPU_COUNT(&set);
  if (processor_limit > 0) cpus = std::min(cpus, processor_limit);
  return std::max<uint32_t>(cpus, 1);
}

// A sieving thread on every processor the generator may use: the consumer
// takes the share of a processor its chunks cost, and with one thread fewer
// the rest of that processor would stand idle (two processors, one thread).
uint32_t default_sieving_threads() { return std::clamp<uint32_t>(sieve_processors(), 1, 64); }

sieve_threads *sieve_threads_create(uint64_t start, uint64_t end_bound, uint32_t limit,
                                    uint32_t block_words, uint32_t chunk_words, uint32_t threads) {
  sieve_threads *st = new (std::nothrow) sieve_threads;
  if (st == nullptr) die_errno("malloc");
  threads = threads_for(start, end_bound, block_words, threads);
  range_init(&st->range, start, end_bound, limit, block_words, threads);
  st->threads = threads;
  st->block_words = block_words;
  st->chunk_words = chunk_words;
  st->seed_next = st->range.first_large;
  st->stream_next = st->range.stream_from;
  // Room to run ahead of a thread that the system holds up for a while.
  st->places = range_places(&st->range);
  st->ready.assign(st->places, nullptr);
  st->filed.assign(st->places, 0);
  st->under_way.assign(st->places, nullptr);
  for (uint32_t i = 0; i < st->places; i++) st->spare.push_back(sieve_buffer_new(block_words));
  st->locals.resize(threads);
  for (uint32_t t = 0; t < threads; t++) local_init(&st->locals[t], &st->range, t);
  return st;
}

void sieve_threads_supply_table(uint64_t start, uint64_t end_bound, uint32_t limit,
                                uint32_t block_words, uint32_t threads) {
  range_supply_table(start, limit, block_words, threads_for(start, end_bound, block_words, threads));
}

void sieve_threads_start(sieve_threads *st, bool lists) {
  std::lock_guard<std::mutex> held(st->lock);
  if (st->started || st->taken >= st->range.block_total) return;  // as a take would
  st->lists = lists && st->threads > 1;
  start_threads(st);
}

// Unless started before, the threads start with the first request, so they
// inherit the priority of the worker that made it.
uint32_t sieve_threads_take(sieve_threads *st, uint32_t **bitmap, uint64_t *block_start) {
  std::unique_lock<std::mutex> held(st->lock);
  *block_start = range_block_start(&st->range, st->taken);
  if (st->taken >= st->range.block_total) return 0;
  start_threads(st);
  const uint32_t at = (uint32_t)(st->taken % st->places);
  // The first taker files first multiples too while a processor is left
  // over (a range of fewer blocks than processors), so that the process
  // stays within the processors it may use.
  if (st->taken == 0 && st->threads < sieve_processors()) {
    seed_slices(st, st->threads, held);
    if (seed_done(st)) st->changed.notify_all();
  }
  st->handed.wait(held, [&] { return st->ready[at] != nullptr; });
  st->spare.push_back(*bitmap);
  *bitmap = st->ready[at];
  st->ready[at] = nullptr;
  const uint32_t words = range_block_words(&st->range, st->taken++);
  st->changed.notify_one();  // a place and a buffer are free
  return words;
}

// With one sieving thread the consumer shares its processor, and a list
// would only add a pass over the primes; with more, the lists take most of
// the consumer's work off the one thread that would do it all.
bool sieve_threads_want_lists(sieve_threads *st) {
  std::lock_guard<std::mutex> held(st->lock);
  if (!st->started && st->threads > 1) st->lists = true;
  return st->lists;
}

void sieve_threads_destroy(sieve_threads *st) {
  {
    std::lock_guard<std::mutex> held(st->lock);
    st->stopping = true;
    st->changed.notify_all();
  }
  for (std::thread &h : st->handles) h.join();
  for (uint32_t *b : st->spare) sieve_buffer_free(b);
  for (uint32_t *b : st->ready) sieve_buffer_free(b);
  for (uint32_t *b : st->under_way) sieve_buffer_free(b);  // set aside when the threads stopped
  range_free(&st->range);
  delete st;
}
