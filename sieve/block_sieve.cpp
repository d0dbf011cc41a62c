// One block of a range: pre-sieved pattern and small primes per segment,
// then medium and far primes over the block, then the large primes from
// their buckets.
#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "sieve/range_sieve.h"

uint32_t first_square_at_least(uint32_t from, uint32_t to, uint64_t x) {
  const uint32_t *e = primes.entries;
  return (uint32_t)(std::lower_bound(e + from, e + to, x,
                                     [](uint32_t q, uint64_t v) { return (uint64_t)q * q < v; }) -
                    e);
}

namespace {

uint32_t first_at_least(uint32_t from, uint32_t to, uint64_t x) {
  const uint32_t *e = primes.entries;
  return (uint32_t)(std::lower_bound(e + from, e + to, x,
                                     [](uint32_t q, uint64_t v) { return q < v; }) - e);
}

// Starts every local prime whose square falls below the block's end.
void activate_local(const range_sieve *r, local_primes *mine, uint64_t bs, uint64_t be) {
  const uint64_t gap = (uint64_t)(r->threads - 1) * r->block_bits;
  while (mine->next < r->first_far) {
    const uint32_t q = primes.entries[mine->next];
    if ((uint64_t)q * q >= be) break;
    // m - 2 = 5 mod 6 comes q bits before m, and its step to m is q.
    const uint32_t m = (uint32_t)first_crossing(q, bs);
    mine->medium.push_back(m >= q ? local_prime{q, m - q} : local_prime{2 * q, m});
    if (r->threads > 1) mine->usual_gap.push_back((uint32_t)(gap % (3ull * q)));
    mine->next++;
  }
}

// A large prime whose square lies in this block starts there; with several
// threads q >= window * block_bits puts its next multiple in a block no
// thread is sieving yet.
void activate_large(range_sieve *r, uint32_t writer, uint64_t j, uint64_t bs, uint32_t bits,
                    uint32_t *block) {
  const uint64_t be = bs + 2ull * bits;
  const uint32_t from = first_square_at_least(r->first_large, r->prime_count, bs);
  const uint32_t to = first_square_at_least(from, r->prime_count, be);
  bucket_start(&r->buckets, writer, j, primes.entries + from, to - from, bs, block, bits);
}

// The patterns also remove their own primes; put back those in the block.
void restore_pattern_primes(const range_sieve *r, uint64_t bs, uint64_t be, uint32_t *block) {
  for (uint32_t i = 0; i < r->first_unpatterned; i++) {
    const uint64_t q = primes.entries[i];
    if (q >= bs && q < be) block[(q - bs) / 64] |= 1u << ((q - bs) / 2 % 32);
  }
}

// The pattern over the whole block, then the small primes in the wheel
// layout, segment by segment, and the wide ones over the block (which stays
// in L2); then the block's bits are spread out to one per odd number. The
// rounds carry on from the thread's previous block at before_bs, if any.
void sieve_small(const range_sieve *r, local_primes *mine, uint64_t before_bs, uint64_t bs,
                 uint32_t bits, uint32_t *block) {
  const uint64_t base = bs - bs % 30;
  const uint32_t shift = (uint32_t)(bs % 30 - 1) / 2;
  const uint32_t bytes = ((shift + bits + 14) / 15 + 3) / 4 * 4 + 8;
  if (mine->wheel.size() < bytes + 2 * small_reach) mine->wheel.resize(bytes + 2 * small_reach);
  uint8_t *wheel = mine->wheel.data() + small_reach;
  for (uint32_t s = 0; s < bytes; s += segment_bytes)
    presieve_fill(&r->patterns, base / 30 + s, wheel + s, std::min(segment_bytes, bytes - s));
  auto start = [&](std::vector<int32_t> round[8], const std::vector<uint32_t> by_residue[8]) {
    if (before_bs == UINT64_MAX)
      small_start(by_residue, base, bytes, wheel, round);
    else
      small_carry(by_residue, before_bs - before_bs % 30, base, bytes, wheel, round);
  };
  start(mine->small, r->small);
  for (uint32_t s = 0; s < bytes; s += segment_bytes)
    cross_small(r->small, mine->small, wheel, std::min(s + segment_bytes, bytes));
  start(mine->wide, r->wide);
  cross_small(r->wide, mine->wide, wheel, bytes);
  wheel_to_odd_bits(wheel, shift, block, (bits + 31) / 32);
}

uint32_t root_floor(uint64_t n) {
  uint64_t r = (uint64_t)std::sqrt((double)n);
  while (r * r > n) r--;
  while ((r + 1) * (r + 1) <= n) r++;
  return (uint32_t)r;
}

// Whether a prime q <= top has its square at or past the start: such a prime
// starts inside the range, from the table.
bool squares_in_range(uint64_t start, uint32_t top) {
  const uint64_t a = (uint64_t)root_floor(start - 1) + 1;  // the least q with q*q >= start
  if (a > top) return false;
  if (top - a > (1u << 20)) return true;
  segment_sieve s;
  segment_sieve_init(&s, a, (uint64_t)top + 1, root_floor((uint64_t)top + 1));
  std::vector<uint32_t> bitmap(1024);
  uint64_t at;
  bool any = false;
  while (uint32_t words = segment_sieve_next(&s, bitmap.data(), 1024, &at))
    for (uint32_t w = 0; w < words; w++) any = any || bitmap[w] != 0;
  segment_sieve_free(&s);
  return any;
}

// The table reaches every prime that is not a bucket one (those below
// `local`), and every one whose square lies in the range. The bucket primes
// past it are streamed when the range is seeded: a short range far out needs
// them only for their first multiples, and near 2^62 a table up to its limit
// would be most of its start-up and hundreds of megabytes.
void supply_primes(range_sieve *r, uint32_t top, uint64_t local) {
  r->stream_from = r->stream_to = 0;
  if (primes.bound > top) return;
  prime_table_extend((uint32_t)std::min<uint64_t>(top, local) + 1);
  if (primes.bound > top) return;
  if (squares_in_range(r->start, top)) {
    prime_table_extend(top + 1);
    return;
  }
  r->stream_from = primes.bound + 1;
  r->stream_to = (uint64_t)top + 1;
}

// Slack for a thread to run ahead of the slowest; a wider window would also
// widen the far primes.
uint32_t window_of(uint32_t threads) { return threads + threads / 2; }

// The primes below it are not bucket ones.
uint64_t local_bound(uint32_t threads, uint32_t block_bits) {
  return std::max<uint64_t>(small_limit, threads == 1 ? block_bits / 2
                                                      : (uint64_t)window_of(threads) * block_bits);
}

}  // namespace

void range_supply_table(uint64_t start, uint32_t limit, uint32_t block_words, uint32_t threads) {
  range_sieve r;
  r.start = std::max<uint64_t>(start, 2) | 1;
  supply_primes(&r, std::max<uint32_t>(limit, 31), local_bound(threads, 32 * block_words));
}

uint64_t range_block_count(uint64_t start, uint64_t end_bound, uint32_t block_words) {
  if (start < 2) start = 2;
  start |= 1;
  const uint64_t end = std::max(end_bound | 1, start);
  const uint64_t block_bits = 32ull * block_words;
  return ((end - start) / 2 + block_bits - 1) / block_bits;
}

bool range_has_buckets(const range_sieve *r) {
  return r->first_large < r->prime_count || r->stream_from < r->stream_to;
}

void range_init(range_sieve *r, uint64_t start, uint64_t end_bound, uint32_t limit,
                uint32_t block_words, uint32_t threads) {
  if (start < 2) start = 2;
  r->start = start | 1;
  r->end = std::max(end_bound | 1, r->start);
  r->block_bits = 32 * block_words;
  const uint64_t bits = (r->end - r->start) / 2;
  r->block_total = (bits + r->block_bits - 1) / r->block_bits;
  r->threads = threads;
  r->window = window_of(threads);
  const uint32_t top = std::max<uint32_t>(limit, 31);
  const uint64_t local = local_bound(threads, r->block_bits);
  supply_primes(r, top, local);
  r->prime_count = first_at_least(0, primes.count, (uint64_t)top + 1);
  presieve_build(&r->patterns, top);
  r->first_unpatterned = first_at_least(0, r->prime_count, (uint64_t)r->patterns.largest + 1);
  const uint32_t first_wide =
      std::max(r->first_unpatterned, first_at_least(0, r->prime_count, small_limit));
  small_split(primes.entries + r->first_unpatterned, first_wide - r->first_unpatterned, r->small);
  r->first_medium = std::max(first_wide, first_at_least(0, r->prime_count, wide_limit));
  small_split(primes.entries + first_wide, r->first_medium - first_wide, r->wide);
  r->first_large = std::max(r->first_medium, first_at_least(0, r->prime_count, local));
  // From half a block up a prime is a far one, or with one thread a bucket
  // one: a visit in every block costs more than filing its few multiples. A
  // medium prime's offset is below 3q and must fit 32 bits.
  const uint32_t far = std::min<uint32_t>(r->block_bits / 2, 1u << 30);
  r->first_far = std::clamp(first_at_least(0, r->prime_count, far), r->first_medium,
                            r->first_large);
  far_init(r);
  const uint64_t largest = r->stream_from < r->stream_to ? top
                           : r->prime_count > 0          ? primes.entries[r->prime_count - 1]
                                                         : 0;
  const uint64_t ahead =
      r->window + (uint64_t)item_max_step(r->block_bits) * largest / r->block_bits + 3;
  // One writer more than threads: the thread waiting for the first block
  // files first multiples too.
  buckets_init(&r->buckets, (uint32_t)std::bit_ceil(ahead), threads + 1, r->block_bits, bits);
}

void range_seed_large(range_sieve *r, uint32_t writer, uint32_t from, uint32_t to) {
  from = std::max(from, r->first_large);
  to = std::min(to, first_square_at_least(r->first_large, r->prime_count, r->start));
  if (from < to) bucket_seed(&r->buckets, writer, primes.entries + from, to - from, r->start);
}

void range_seed_all(range_sieve *r) {
  far_seed(r, 0);
  range_seed_large(r, 0, 0, r->prime_count);
  range_seed_stream(r, 0, r->stream_from, r->stream_to);
}

// Segment by segment, the primes of each go to the buckets at once. Primes
// wider than the range mostly have no multiple in it: one quotient tells,
// and costs less than the wheel's first multiple.
void range_seed_stream(range_sieve *r, uint32_t writer, uint64_t from, uint64_t to) {
  if (from >= to) return;
  constexpr uint32_t capacity = 16384;  // words a segment
  std::vector<uint32_t> bitmap(capacity), q(32 * capacity + 64);
  const bool sparse = from > r->end - r->start;
  segment_sieve s;
  segment_sieve_init(&s, from, to, root_floor(to));
  uint64_t at;
  while (uint32_t words = segment_sieve_next(&s, bitmap.data(), capacity, &at)) {
    uint32_t count = chunk_offsets(bitmap.data(), words, q.data());
    for (uint32_t i = 0; i < count; i++) q[i] += (uint32_t)at;  // below 2^32
    if (sparse) count = keep_with_multiple_below(q.data(), count, r->start, r->end);
    bucket_seed(&r->buckets, writer, q.data(), count, r->start);
  }
  segment_sieve_free(&s);
}

void range_free(range_sieve *r) {
  buckets_free(&r->buckets);
  far_free(r);
}

uint32_t range_places(const range_sieve *r) { return std::max(r->window, 3 * r->threads) + 2; }

void local_init(local_primes *mine, const range_sieve *r, uint32_t writer) {
  *mine = local_primes{};
  mine->next = r->first_medium;
  mine->writer = writer;
}

uint64_t range_block_start(const range_sieve *r, uint64_t j) {
  return r->start + 2 * j * r->block_bits;
}

namespace {

uint32_t block_bits_of(const range_sieve *r, uint64_t j) {
  return j + 1 < r->block_total ? r->block_bits
                                : (uint32_t)((r->end - range_block_start(r, j)) / 2);
}

}  // namespace

uint32_t range_block_words(const range_sieve *r, uint64_t j) {
  return (block_bits_of(r, j) + 31) / 32;
}

void range_sieve_near(range_sieve *r, local_primes *mine, uint64_t j, uint32_t *block) {
  const uint64_t bs = range_block_start(r, j);
  const uint32_t bits = block_bits_of(r, j);
  const uint64_t be = bs + 2ull * bits;
  const bool first = mine->last_block == UINT64_MAX;
  const uint64_t skipped = first ? 0 : j - mine->last_block - 1;
  const block_skip skip = {skipped == r->threads - 1, skipped * r->block_bits,
                           (uint64_t)(r->threads - 1) * r->block_bits};
  const uint64_t before_bs = first ? UINT64_MAX : range_block_start(r, mine->last_block);
  mine->last_block = j;
  if (!first) skip_blocks(mine, skip);
  activate_local(r, mine, bs, be);
  sieve_small(r, mine, before_bs, bs, bits, block);
  if (bs <= r->patterns.largest) restore_pattern_primes(r, bs, be, block);
  cross_medium(mine, block, bits);
  bucket_cross(&r->buckets, mine->writer, j, block, bits);
  activate_large(r, mine->writer, j, bs, bits, block);
  if (bits % 32 != 0) block[bits / 32] &= (1u << (bits % 32)) - 1;
}

bool range_sieve_far(range_sieve *r, uint32_t writer, uint64_t j, uint32_t *block,
                     std::vector<uint64_t> *resumable) {
  return far_cross(r, writer, j, block, block_bits_of(r, j), resumable);
}

// In order, every list a block reads is complete, so none is set aside.
uint32_t range_sieve_block(range_sieve *r, local_primes *mine, uint64_t j, uint32_t *block) {
  std::vector<uint64_t> resumable;
  range_sieve_near(r, mine, j, block);
  range_sieve_far(r, mine->writer, j, block, &resumable);
  return range_block_words(r, j);
}
