// The sieve of one range of odd numbers, cut into blocks of a fixed size and
// sieved by one or more threads. Each block is sieved in L1-sized segments:
// a pre-sieved pattern removes the smallest primes and the small primes are
// crossed off per segment; the wide ones (a round wider than a segment) the
// same way, but over the whole block at once. Then, over the whole block, the
// medium primes (below half a block) with offsets of their own in each
// thread; then, with several threads, the far ones (at most two multiples per
// block, but close enough to land in a block under way), from lists by block
// and distance; and last the large primes, through buckets that hold each
// prime only for the block of its next multiple. A thread takes the next
// block nobody has taken; block j may start once every block before
// j - window + 1 has filed its bucket multiples, and with several threads a
// bucket prime is at least window blocks long, so no multiple is ever filed
// for a block under way.
// (With one thread a bucket prime's multiples in its block are all crossed
// off before the next is filed.) Between two blocks of a thread lie usually
// T - 1 others.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sieve/sieve.h"
#include "sieve/wheel.h"

// The small primes sieve in the wheel layout: bit k of byte u stands for
// base + 30u + wheel_residues[k], base a multiple of 30 at or below the block.
constexpr uint32_t segment_bytes = 32768;  // one L1 data cache
constexpr uint32_t small_limit = 32768;    // primes below it cross off per segment
constexpr uint32_t wide_limit = 131072;    // those below it, over the whole block

// --- pre-sieve wheel (presieve.cpp)

constexpr int pattern_limit = 16;
constexpr uint32_t presieve_run = 1024;  // bytes filled with every pattern at once

// Patterns of products of the smallest primes in the wheel layout, each
// laid out from number 0, so wheel byte u reads byte u mod length. Each is
// followed by its first presieve_run bytes again (repeated where it is
// shorter), so a run reads it straight on from any byte.
struct presieve_patterns {
  int count = 0;
  uint32_t length[pattern_limit] = {};    // bytes
  uint32_t run_step[pattern_limit] = {};  // presieve_run mod length
  std::vector<uint8_t> bytes[pattern_limit];
  uint32_t largest = 0;                   // largest prime removed (3 and 5 at least)
};

void presieve_build(presieve_patterns *p, uint32_t top);
// Writes the wheel bytes [first, first + count), counted from number 0.
void presieve_fill(const presieve_patterns *p, uint64_t first, uint8_t *out, uint32_t count);

// --- small primes in the wheel layout (small_primes.cpp)

// Rounds of small and wide primes reach up to wide_limit bytes past the
// block's wheel bytes, and when carried from a thread's previous block up to
// as many before them.
constexpr uint32_t small_reach = wide_limit;

void small_split(const uint32_t *q, uint32_t count, std::vector<uint32_t> by_residue[8]);
// Crosses off the first multiple q*m >= max(q*q, base) of each prime and the
// rest of its round, in the pre-sieved wheel bytes of a block from base, and
// gives the byte where its next round starts.
void small_start(const std::vector<uint32_t> by_residue[8], uint64_t base, uint32_t bytes,
                 uint8_t *wheel, std::vector<int32_t> round[8]);
// The same, from the next rounds of the thread's previous block, with wheel
// base `before` < base: only primes not yet started need a division.
void small_carry(const std::vector<uint32_t> by_residue[8], uint64_t before, uint64_t base,
                 uint32_t bytes, uint8_t *wheel, std::vector<int32_t> round[8]);
// Crosses off every round that starts below byte `end`.
void cross_small(const std::vector<uint32_t> by_residue[8], std::vector<int32_t> round[8],
                 uint8_t *wheel, uint32_t end);

// --- wheel layout to one bit per odd number (wheel_spread.cpp)

// Writes `words` words of odd-number bits from the wheel bytes, dropping the
// first `shift` odd numbers; reads up to 8 bytes past the last one it needs.
void wheel_to_odd_bits(const uint8_t *wheel, uint32_t shift, uint32_t *out, uint32_t words);
// wheel_to_odd_bits spreads with pdep where the processor runs it fast, else
// through a table; the table way on its own, so tests can compare the two.
bool wheel_spread_uses_pdep();
void wheel_to_odd_bits_by_table(const uint8_t *wheel, uint32_t shift, uint32_t *out,
                                uint32_t words);

// --- primes with a per-thread offset (medium_primes.cpp)

// Only multipliers m not divisible by 3 are crossed off: the others' bits
// are gone with 3 already. So the steps from one multiple to the next are q
// and 2q bits in turn. offset is the bit, from the current block, of the next
// multiple, and step the bits from it to the one after.
struct local_prime {
  uint32_t step;
  uint32_t offset;
};

inline uint32_t local_q(local_prime p) { return p.step & 1 ? p.step : p.step >> 1; }
inline uint32_t other_step(uint32_t step) { return step & 1 ? step << 1 : step >> 1; }

struct local_primes {
  std::vector<int32_t> small[8];    // by residue: next round's byte, from the last block
  std::vector<int32_t> wide[8];     // the same for the wide primes
  std::vector<uint8_t> wheel;       // the block in the wheel layout, after small_reach bytes
  std::vector<local_prime> medium;  // q < block: crossed over the whole block
  std::vector<uint32_t> usual_gap;  // by medium prime: bits of T - 1 blocks, mod 3q; kept
                                    // apart, as one thread never needs them
  uint32_t next = 0;                // table index of the next prime to activate
  uint32_t writer = 0;              // this thread's index, for the buckets
  uint64_t last_block = UINT64_MAX; // the block sieved before, if any
};

// The blocks a thread skips between two of its own: the usual skip's bits
// mod 3q are kept in usual_gap, any other's come from gap_mod.
struct block_skip {
  bool usual;
  uint64_t bits;
  uint64_t usual_bits = 0;  // of the usual skip, T - 1 blocks
};

// The offsets repeat every 3q bits. Below 2^53 bits the quotient taken in
// double is exact, and costs a fraction of an integer division.
inline uint32_t gap_mod(uint64_t bits, uint32_t q) {
  const uint64_t m = 3ull * q;
  if (bits >> 53) return (uint32_t)(bits % m);
  return (uint32_t)(bits - (uint64_t)((double)bits / (double)m) * m);
}

// --- first multiples (first_multiple.cpp)

// The first multiple q*m >= max(q*q, bs) with m = 1 mod 6, as a bit index
// from the odd bs. (The one with m - 2 may lie in [bs, q*q): a multiple of q
// all the same.)
uint64_t first_crossing(uint32_t q, uint64_t bs);
// m[i] = the least m with q[i]*m >= from, for primes with q*q < from < 2^62
// and q >= 2^15: a quotient in doubles, several at once where the processor
// has vectors for it.
void least_multipliers(const uint32_t *q, uint32_t count, uint64_t from, uint64_t *m);
// Keeps, in place and in order, the primes q with an odd multiple q*m >=
// max(q*q, from) below `to`; returns how many.
uint32_t keep_with_multiple_below(uint32_t *q, uint32_t count, uint64_t from, uint64_t to);
// The least m coprime to 30 with q*m >= max(q*q, from), and its wheel index.
struct wheel_multiple {
  uint64_t m;
  uint32_t index;
};
wheel_multiple wheel_multiplier(uint32_t q, uint64_t from);
// The first multiple q*m >= max(q*q, bs) with m coprime to 30, as a bit index
// from the odd bs.
wheel_position wheel_first(uint32_t q, uint64_t bs);
// The same with m coprime to 210, and to 2310.
wheel_position wheel210_first(uint32_t q, uint64_t bs);
wheel_position wheel2310_first(uint32_t q, uint64_t bs);

// Crosses off the medium primes' multiples in the block. With several
// threads every offset then moves on by the usual skip, right away: most
// blocks of a thread follow the usual skip.
void cross_medium(local_primes *mine, uint32_t *block, uint32_t bits);
// Moves every offset from where the thread's previous block left it to the
// start of this one.
void skip_blocks(local_primes *mine, const block_skip &skip);

// --- bucket sieve (bucket_sieve.cpp)

// The wheel of the bucket and far primes' multipliers: the widest whose
// index leaves room for a block's offsets: mod 2310 (480 of every 2310) up to
// 2^25 bits, mod 210 (48 of every 210) up to 2^28, else mod 30 (8 of every 30).
constexpr uint32_t mod2310_block_limit = 1u << 25;  // bits
constexpr uint32_t mod210_block_limit = 1u << 28;

struct items_mod30 {
  static constexpr uint32_t size = 8, index_shift = 31, max_step = 3;  // max_step: in q
  static uint32_t gap(uint32_t k) { return wheel_gap[k]; }
  static uint32_t after(uint32_t k) { return (k + 1) & 7; }
  static uint32_t class_of(uint32_t m) { return wheel_next[m % 30].index; }
  static wheel_position first(uint32_t q, uint64_t bs) { return wheel_first(q, bs); }
  // The same from the least m with q*m >= max(q*q, bs).
  static wheel_position first_from(uint32_t q, uint64_t m, uint64_t bs) {
    const wheel_step step = wheel_next[m % 30];
    return {(q * (m + step.distance) - bs) / 2, step.index};
  }
};

template <const auto &wheel, uint32_t shift, wheel_position (*first_of)(uint32_t, uint64_t)>
struct items_coprime {
  static constexpr uint32_t modulus = wheel.modulus, size = wheel.size, index_shift = shift,
                            max_step = wheel.max_gap;
  static_assert(size <= 1u << (34 - shift));
  static uint32_t gap(uint32_t k) { return wheel.gap[k]; }
  static uint32_t after(uint32_t k) { return wheel.after[k]; }
  static uint32_t class_of(uint32_t m) { return wheel.next[m % modulus].index; }
  static wheel_position first(uint32_t q, uint64_t bs) { return first_of(q, bs); }
  static wheel_position first_from(uint32_t q, uint64_t m, uint64_t bs) {
    const coprime_step step = wheel.next[m % modulus];
    return {(q * (m + step.distance) - bs) / 2, step.index};
  }
};
using items_mod210 = items_coprime<wheel210, 28, wheel210_first>;
using items_mod2310 = items_coprime<wheel2310, 25, wheel2310_first>;

// The modulus of the items' wheel in blocks of block_bits.
inline uint32_t item_wheel_of(uint32_t block_bits) {
  return block_bits <= mod2310_block_limit ? 2310 : block_bits <= mod210_block_limit ? 210 : 30;
}

// The most bits a bucket or far prime q steps to its next multiple, in q.
inline uint32_t item_max_step(uint32_t block_bits) {
  const uint32_t m = item_wheel_of(block_bits);
  return m == 2310 ? items_mod2310::max_step : m == 210 ? items_mod210::max_step
                                                       : items_mod30::max_step;
}

// q (odd, below 2^31) without its low bit, the wheel index and the offset
// (below 2^index_shift) in one word, so a bucket item unpacks with shifts and
// masks.
struct bucket_item {
  uint64_t packed;  // (q >> 1) << 34 | index << index_shift | offset
};

constexpr uint64_t bucket_q_mask = ~((1ull << 34) - 1);
inline uint64_t bucket_q_bits(uint32_t q) { return (uint64_t)(q >> 1) << 34; }
// An item's next multiple keeps its q bits as they are.
template <typename W>
inline bucket_item bucket_with(uint64_t q_bits, uint32_t index, uint32_t offset) {
  return {q_bits | (uint64_t)index << W::index_shift | offset};
}
template <typename W>
inline bucket_item bucket_pack(uint32_t q, uint32_t index, uint32_t offset) {
  return bucket_with<W>(bucket_q_bits(q), index, offset);
}
// The top index bit lands on q's low bit, which is 1 anyway.
inline uint32_t bucket_q(bucket_item i) { return (uint32_t)(i.packed >> 33) | 1; }
template <typename W>
inline uint32_t bucket_index(bucket_item i) {
  return (uint32_t)(i.packed >> W::index_shift) & ((1u << (34 - W::index_shift)) - 1);
}
template <typename W>
inline uint32_t bucket_offset(bucket_item i) {
  return (uint32_t)i.packed & ((1u << W::index_shift) - 1);
}

// Word masks clearing one bit: here a load costs less than rotating a mask
// by a variable count.
constexpr std::array<uint32_t, 32> bit_clear_masks = [] {
  std::array<uint32_t, 32> m{};
  for (int i = 0; i < 32; i++) m[i] = ~(1u << i);
  return m;
}();

// Crosses off q's multiples from bit o (wheel index k) to the end of the
// block and gives the first one past it. Most have one there; far and bucket
// primes below a block, from half a block up, may have two.
template <typename W>
inline wheel_position cross_through_block(uint32_t q, uint32_t k, uint64_t o, uint32_t *block,
                                          uint32_t bits) {
  auto step = [&] {
    block[o >> 5] &= bit_clear_masks[o & 31];
    o += (uint64_t)q * W::gap(k);
    k = W::after(k);
  };
  step();
  while (o < bits) [[unlikely]] step();
  return {o, k};
}

// Crosses off q*q, in the block from bs, and the multiples after it there;
// gives the first one past the block.
template <typename W>
wheel_position cross_square(uint32_t q, uint64_t bs, uint32_t *block, uint32_t bits) {
  return cross_through_block<W>(q, W::class_of(q), ((uint64_t)q * q - bs) / 2, block, bits);
}

// A chunk fills one aligned page. A list is the slot past its last item, in
// its newest chunk; every older chunk is full. An empty list is nullptr, so a
// page-aligned slot, empty or full, means a new chunk.
constexpr uint32_t bucket_chunk_bytes = 4096;
constexpr uint32_t bucket_chunk_items = (bucket_chunk_bytes - 8) / sizeof(bucket_item);

struct bucket_chunk {
  bucket_chunk *next;  // older, full
  bucket_item items[bucket_chunk_items];
};
static_assert(sizeof(bucket_chunk) == bucket_chunk_bytes);

inline bucket_chunk *chunk_of(const bucket_item *last) {
  return (bucket_chunk *)((uintptr_t)last & ~(uintptr_t)(bucket_chunk_bytes - 1));
}

// One list per (block row, writing thread): only its writer appends, and only
// the thread sieving that row's block reads it, once every writer is done.
struct bucket_rows {
  uint32_t rows = 0;     // blocks ahead covered, a ring
  uint32_t writers = 0;
  std::vector<bucket_item *> lists;   // by writer, then row
  // Per writer when the ring is short: its heads by distance from the block
  // being crossed, so that filing an item reads one pointer.
  std::vector<bucket_item **> by_distance;
  std::vector<bucket_chunk *> spare;  // per writer: chunks to reuse
  std::mutex slab_lock;
  std::vector<void *> slabs;
  uint32_t block_bits = 0;
  uint64_t inverse = 0;  // 2^64 / block_bits, rounded up
  uint64_t total_bits = 0;  // of the range
  uint32_t wheel = 30;    // the items' wheel, by its modulus
};

// Calls f.template operator()<W>() with the wheel of the buckets' items.
template <typename F>
void with_item_wheel(const bucket_rows *b, F &&f) {
  if (b->wheel == 2310)
    f.template operator()<items_mod2310>();
  else if (b->wheel == 210)
    f.template operator()<items_mod210>();
  else
    f.template operator()<items_mod30>();
}

void buckets_init(bucket_rows *b, uint32_t rows, uint32_t writers, uint32_t block_bits,
                  uint64_t total_bits);
void buckets_free(bucket_rows *b);
// A chunk from the writer's spare ones, and back.
bucket_chunk *bucket_new_chunk(bucket_rows *b, uint32_t writer);
void bucket_spare_chunk(bucket_rows *b, uint32_t writer, bucket_chunk *c);

// Appends to the list, with a new chunk when its newest is full.
inline void bucket_append(bucket_rows *b, uint32_t writer, bucket_item *&list, bucket_item item) {
  if (((uintptr_t)list & (bucket_chunk_bytes - 1)) == 0) [[unlikely]] {
    bucket_chunk *c = bucket_new_chunk(b, writer);
    c->next = list == nullptr ? nullptr : chunk_of(list - 1);
    list = c->items;
  }
  *list++ = item;
}

// Crosses off every multiple of a chain of chunks in the block, the first
// filled up to `end` and every older one full, hands each prime's next one to
// file(q bits, index, bits from the block's start), and gives the chunks back
// to the writer. Nothing past the range's end is ever filed, so every item
// has its multiple in the block.
template <typename W, typename File>
void bucket_cross_chunks(bucket_rows *b, uint32_t writer, bucket_chunk *c, const bucket_item *end,
                         uint32_t *block, uint32_t bits, File file) {
  auto cross = [&](const bucket_item *item) {
    const wheel_position next = cross_through_block<W>(
        bucket_q(*item), bucket_index<W>(*item), bucket_offset<W>(*item), block, bits);
    file(item->packed & bucket_q_mask, next.index, next.bit);
  };
  constexpr ptrdiff_t ahead = 16;
  while (c != nullptr) {
    const bucket_item *item = c->items;
    // Each item's word is a miss in L1; fetched some items ahead, the
    // misses overlap. The last few have nothing left to fetch.
    const bucket_item *last_fetch = end - item > ahead ? end - ahead : item;
    for (; item < last_fetch; item++) {
      __builtin_prefetch(&block[bucket_offset<W>(item[ahead]) >> 5], 1);
      cross(item);
    }
    for (; item != end; item++) cross(item);
    bucket_chunk *next = c->next;
    bucket_spare_chunk(b, writer, c);
    c = next;
    end = c == nullptr ? nullptr : c->items + bucket_chunk_items;
  }
}

// The same for a list.
template <typename W, typename File>
void bucket_cross_list(bucket_rows *b, uint32_t writer, bucket_item *list, uint32_t *block,
                       uint32_t bits, File file) {
  if (list != nullptr)
    bucket_cross_chunks<W>(b, writer, chunk_of(list - 1), list, block, bits, file);
}

// Crosses off the square of each prime, in block j from bs, and its
// multiples after it there, and files the next one.
void bucket_start(bucket_rows *b, uint32_t writer, uint64_t j, const uint32_t *q, uint32_t count,
                  uint64_t bs, uint32_t *block, uint32_t bits);
// Files the first multiple at or after the odd `start` of block 0 of each
// prime (q >= 2^15, q*q < start).
void bucket_seed(bucket_rows *b, uint32_t writer, const uint32_t *q, uint32_t count,
                 uint64_t start);
// Crosses off the multiples filed for block j and files each prime's next one.
void bucket_cross(bucket_rows *b, uint32_t writer, uint64_t j, uint32_t *block, uint32_t bits);

// --- primes that start in a block (block_sieve.cpp)

// Table index of the first prime among [from, to) whose square is >= x.
uint32_t first_square_at_least(uint32_t from, uint32_t to, uint64_t x);
// --- far primes (far_primes.cpp)

// With several threads, primes from half a block up to the bucket bound.
// Each multiple is filed in the list of its block and of its distance d in
// blocks from the block that filed it. A list hands each chunk it fills on to
// `full`, which block j may take while block j - d is still filing; the rest
// it reads once block j - d is done with its far primes. Every block below
// done_prefix is done with them.
struct far_block {
  uint64_t j = 0;
  uint32_t *block = nullptr;
  uint32_t bits = 0;
  uint32_t next_d = 0;   // the next list to read
  bool waiting = false;  // set aside until block j - next_d is done
};

struct far_lists {
  uint32_t rows = 0;   // blocks ahead covered, a ring
  uint32_t reach = 0;  // distances 1 .. reach - 1
  // By the filing block's row, then distance, so that each block's heads
  // lie together and apart from those other threads write to.
  std::vector<bucket_item *> lists;  // the newest chunk
  std::unique_ptr<std::atomic<bucket_chunk *>[]> full;  // the same: full chunks, a stack
  std::vector<far_block> blocks;     // by row: the blocks under way
  std::atomic<uint64_t> done_prefix{0};
  std::mutex lock;  // guards the waiting blocks and their hand-on
};

struct range_sieve;
void far_init(range_sieve *r);
void far_free(range_sieve *r);
// Files the first multiple in the range of every far prime whose square lies
// below it; one thread does it before any block is sieved.
void far_seed(range_sieve *r, uint32_t writer);
// Crosses off block j's far multiples, starts the far primes whose square is
// in it, files the next multiples, and marks the block done with them. It
// returns false if a list of block j is not complete yet: the block is set
// aside, and far_resume goes on with it once the earlier block it needs is
// done. Blocks set aside that may go on because block j is done are added to
// `resumable`.
bool far_cross(range_sieve *r, uint32_t writer, uint64_t j, uint32_t *block, uint32_t bits,
               std::vector<uint64_t> *resumable);
bool far_resume(range_sieve *r, uint32_t writer, uint64_t j, std::vector<uint64_t> *resumable);

// --- the range (block_sieve.cpp)

struct range_sieve {
  uint64_t start = 0, end = 0;   // odd; the range is the odd numbers in [start, end)
  uint32_t block_bits = 0;
  uint64_t block_total = 0;      // blocks in the range, the last maybe partial
  uint32_t threads = 1;
  uint32_t window = 1;           // blocks that may be under way at once
  uint32_t prime_count = 0;      // leading table entries that sieve
  uint32_t first_unpatterned = 0;  // table index of the first prime not in a pattern
  uint32_t first_medium = 0;     // table index of the first prime not in the wheel layout
  std::vector<uint32_t> small[8];  // the small primes that are in no pattern, by residue
  std::vector<uint32_t> wide[8];   // primes from small_limit to wide_limit, by residue
  uint32_t first_far = 0;        // table index of the first far prime
  far_lists far;
  uint32_t first_large = 0;      // table index of the first bucket-sieved prime
  // Bucket primes past the table's end, the odd numbers [stream_from,
  // stream_to): sieved a slice at a time only to file their first multiples
  // (every one's square lies below the range), and never kept.
  uint64_t stream_from = 0, stream_to = 0;
  presieve_patterns patterns;
  bucket_rows buckets;
};

void range_init(range_sieve *r, uint64_t start, uint64_t end_bound, uint32_t limit,
                uint32_t block_words, uint32_t threads);
// Extends the prime table as range_init of these arguments would, so that a
// start-up can do it ahead, on another thread.
void range_supply_table(uint64_t start, uint32_t limit, uint32_t block_words, uint32_t threads);
// Files the first multiple of the large primes [from, to) whose square lies
// below the range; thread `writer` does it. Done for every prime before any
// block is sieved.
void range_seed_large(range_sieve *r, uint32_t writer, uint32_t from, uint32_t to);
void range_seed_all(range_sieve *r);  // on one thread
// The same for the streamed primes of the odd numbers [from, to).
void range_seed_stream(range_sieve *r, uint32_t writer, uint64_t from, uint64_t to);
// Whether any prime files multiples into later blocks.
bool range_has_buckets(const range_sieve *r);
// Blocks of block_words words in the odd numbers of [start, end_bound).
uint64_t range_block_count(uint64_t start, uint64_t end_bound, uint32_t block_words);
void range_free(range_sieve *r);
void local_init(local_primes *mine, const range_sieve *r, uint32_t writer);
// Blocks that may be sieved or waiting to be taken at once.
uint32_t range_places(const range_sieve *r);
uint64_t range_block_start(const range_sieve *r, uint64_t j);
uint32_t range_block_words(const range_sieve *r, uint64_t j);
// Sieves block j (of thread j mod threads) into `block` but for its far
// primes; its bucket primes' next multiples are filed when it returns.
void range_sieve_near(range_sieve *r, local_primes *mine, uint64_t j, uint32_t *block);
// Then its far primes, which may set the block aside (see far_cross).
bool range_sieve_far(range_sieve *r, uint32_t writer, uint64_t j, uint32_t *block,
                     std::vector<uint64_t> *resumable);
// Sieves block j whole, blocks taken in order by one caller; returns its words.
uint32_t range_sieve_block(range_sieve *r, local_primes *mine, uint64_t j, uint32_t *block);
