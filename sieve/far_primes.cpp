// Far primes with several sieving threads: a prime from a block up to the
// bucket bound has at most one multiple in a block, but the block after next
// may already be under way when it is filed. Instead of every thread visiting
// every far prime in each of its blocks, each multiple is filed once, in the
// list of its block and distance, and read when that list is complete. A
// block whose next list is not complete yet is set aside rather than waited
// for, so that its thread can sieve another block meanwhile; the thread that
// completes the list hands the block on.
#include <algorithm>
#include <bit>

#include "sieve/range_sieve.h"

namespace {

// The fields filing needs, copied out so that stores into the lists do not
// make the compiler read them again; `left` is the range's bits from the
// filing block's start.
struct far_geometry {
  bucket_item **lists;
  uint64_t inverse, left;
  uint32_t block_bits, row_mask, reach;
};

far_geometry geometry_of(range_sieve *r, uint64_t j) {
  return {r->far.lists.data(), r->buckets.inverse, r->buckets.total_bits - j * r->block_bits,
          r->block_bits, r->far.rows - 1, r->far.reach};
}

// Files the multiple n bits after the start of block j (n >= block_bits).
template <typename W>
void file(range_sieve *r, const far_geometry &g, uint32_t writer, uint64_t j, uint64_t q_bits,
          uint32_t index, uint64_t n) {
  if (n >= g.left) return;  // no multiple left in the range
  // The rounded-up inverse gives the exact quotient below 2^32.
  const uint64_t d =
      n >> 32 ? n / g.block_bits : (uint64_t)(((unsigned __int128)n * g.inverse) >> 64);
  bucket_append(&r->buckets, writer, g.lists[(size_t)((j + d) & g.row_mask) * g.reach + d],
                bucket_with<W>(q_bits, index, (uint32_t)(n - d * g.block_bits)));
}

far_block &block_of(far_lists &f, uint64_t j) { return f.blocks[(size_t)(j & (f.rows - 1))]; }

// Whether block j may read its list d now; if not, the block is set aside
// until block j - d is done.
bool ready_or_set_aside(far_lists &f, uint64_t j, uint32_t d) {
  if (f.done_prefix.load(std::memory_order_acquire) > j - d) return true;
  std::lock_guard<std::mutex> held(f.lock);
  if (f.done_prefix.load(std::memory_order_relaxed) > j - d) return true;
  far_block &b = block_of(f, j);
  b.next_d = d;
  b.waiting = true;
  return false;
}

// Block j read its list 1 only after block j - 1 was done, so blocks are done
// in order. The blocks set aside for block j may go on.
void mark_done(far_lists &f, uint64_t j, std::vector<uint64_t> *resumable) {
  std::lock_guard<std::mutex> held(f.lock);
  f.done_prefix.store(j + 1, std::memory_order_release);
  for (uint64_t k = j + 1; k < j + f.reach; k++) {
    far_block &b = block_of(f, k);
    if (b.waiting && b.j == k && k - b.next_d == j) {
      b.waiting = false;
      resumable->push_back(k);
    }
  }
}

}  // namespace

// A far prime steps at most max_step q bits, below max_step * window blocks;
// the ring covers every block that may be under way or waiting to be taken,
// and that far ahead.
void far_init(range_sieve *r) {
  far_lists &f = r->far;
  f.reach = item_max_step(r->block_bits) * r->window + 2;
  f.rows = std::bit_ceil(f.reach + range_places(r) + 1);
  f.lists.assign((size_t)f.rows * f.reach, nullptr);
  f.blocks.assign(f.rows, far_block{});
  f.done_prefix.store(0);
}

void far_free(range_sieve *r) {
  r->far.lists.clear();
  r->far.blocks.clear();
}

namespace {

// The first multiples count as filed by a block just before the range.
template <typename W>
void seed_with(range_sieve *r, uint32_t writer) {
  const uint32_t to = first_square_at_least(r->first_far, r->first_large, r->start);
  // Block -1: its start is a block before the range's, in wrapping arithmetic.
  const far_geometry g = geometry_of(r, UINT64_MAX);
  for (uint32_t i = r->first_far; i < to; i++) {
    const uint32_t q = primes.entries[i];
    const wheel_position w = W::first(q, r->start);
    file<W>(r, g, writer, UINT64_MAX, bucket_q_bits(q), w.index, w.bit + r->block_bits);
  }
}

// Block j's lists from its next distance down, then the far primes whose
// square is in it.
template <typename W>
bool cross_with(range_sieve *r, uint32_t writer, uint64_t j, std::vector<uint64_t> *resumable) {
  far_lists &f = r->far;
  far_block &b = block_of(f, j);
  const size_t row = (size_t)(j & (f.rows - 1)) * f.reach;
  const far_geometry g = geometry_of(r, j);
  for (uint32_t d = b.next_d; d >= 1; d--) {
    if (d <= j && !ready_or_set_aside(f, j, d)) return false;
    bucket_item *c = f.lists[row + d];
    f.lists[row + d] = nullptr;
    bucket_cross_list<W>(&r->buckets, writer, c, b.block, b.bits,
                         [&](uint64_t q_bits, uint32_t index, uint64_t n) {
                           file<W>(r, g, writer, j, q_bits, index, n);
                         });
  }
  const uint64_t bs = range_block_start(r, j), be = bs + 2ull * b.bits;
  const uint32_t from = first_square_at_least(r->first_far, r->first_large, bs);
  const uint32_t to = first_square_at_least(from, r->first_large, be);
  for (uint32_t i = from; i < to; i++) {
    const wheel_position next = cross_square<W>(primes.entries[i], bs, b.block, b.bits);
    file<W>(r, g, writer, j, bucket_q_bits(primes.entries[i]), next.index, next.bit);
  }
  mark_done(f, j, resumable);
  return true;
}

}  // namespace

void far_seed(range_sieve *r, uint32_t writer) {
  with_item_wheel(&r->buckets, [&]<typename W>() { seed_with<W>(r, writer); });
}

bool far_cross(range_sieve *r, uint32_t writer, uint64_t j, uint32_t *block, uint32_t bits,
               std::vector<uint64_t> *resumable) {
  if (r->first_far == r->first_large) return true;
  {
    std::lock_guard<std::mutex> held(r->far.lock);  // mark_done reads every block's state
    block_of(r->far, j) = {j, block, bits, (uint32_t)std::min<uint64_t>(r->far.reach - 1, j + 1),
                           false};
  }
  return far_resume(r, writer, j, resumable);
}

bool far_resume(range_sieve *r, uint32_t writer, uint64_t j, std::vector<uint64_t> *resumable) {
  bool done = false;
  with_item_wheel(&r->buckets,
                  [&]<typename W>() { done = cross_with<W>(r, writer, j, resumable); });
  return done;
}
