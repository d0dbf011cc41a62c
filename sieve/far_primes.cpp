// Far primes with several sieving threads: a prime from half a block up to
// the bucket bound has at most two multiples in a block, but the block after
// next may already be under way when its next one is filed. Instead of every
// thread visiting every far prime in each of its blocks (most have no
// multiple in it, or one), each multiple is filed once, in the list of its
// block and distance. A block takes each full chunk of a list as soon as it
// is handed on, and the rest once the list is complete: so a block waiting
// for the one before it has little left to do when that one is done, and the
// waits do not add up along the blocks. A block whose list is not complete
// yet is set aside rather than waited for, so that its thread can sieve
// another block meanwhile; the thread that completes the list hands the
// block on.
#include <algorithm>
#include <bit>

#include "sieve/range_sieve.h"

namespace {

// The fields filing needs, copied out so that stores into the lists do not
// make the compiler read them again: the filing block's heads by distance,
// and `left`, the range's bits from its start.
struct far_geometry {
  bucket_item **heads;
  uint64_t inverse, left;
  uint32_t block_bits;
  // No multiple of this block is past the range's end or 2^32 bits away.
  bool plain;
};

far_geometry geometry_of(range_sieve *r, uint64_t j) {
  const far_lists &f = r->far;
  const uint64_t left = r->buckets.total_bits - j * r->block_bits;
  const uint64_t reach_bits = (uint64_t)f.reach * r->block_bits;
  return {&r->far.lists[(size_t)(j & (f.rows - 1)) * f.reach], r->buckets.inverse, left,
          r->block_bits, left > reach_bits && reach_bits <= 1ull << 32};
}

// A new chunk for the list at `head`; the full one it had goes on to the
// list's full chunks.
[[gnu::noinline]] void far_new_chunk(range_sieve *r, uint32_t writer, bucket_item **head) {
  bucket_item *&list = *head;
  if (list != nullptr) {
    bucket_chunk *c = chunk_of(list - 1);
    std::atomic<bucket_chunk *> &full = r->far.full[(size_t)(head - r->far.lists.data())];
    c->next = full.load(std::memory_order_relaxed);
    while (!full.compare_exchange_weak(c->next, c, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
  }
  bucket_chunk *c = bucket_new_chunk(&r->buckets, writer);
  c->next = nullptr;
  list = c->items;
}

inline void far_append(range_sieve *r, uint32_t writer, bucket_item **head, bucket_item item) {
  if (((uintptr_t)*head & (bucket_chunk_bytes - 1)) == 0) [[unlikely]]
    far_new_chunk(r, writer, head);
  *(*head)++ = item;
}

// Files the multiple n bits after the start of the filing block (n >=
// block_bits / 2); `plain` when the geometry's is.
template <typename W, bool plain>
void file(range_sieve *r, const far_geometry &g, uint32_t writer, uint64_t q_bits,
          uint32_t index, uint64_t n) {
  if (!plain && n >= g.left) return;  // no multiple left in the range
  // The rounded-up inverse gives the exact quotient below 2^32.
  const uint64_t d = !plain && n >> 32 ? n / g.block_bits
                                       : (uint64_t)(((unsigned __int128)n * g.inverse) >> 64);
  far_append(r, writer, g.heads + d,
             bucket_with<W>(q_bits, index, (uint32_t)(n - d * g.block_bits)));
}

far_block &block_of(far_lists &f, uint64_t j) { return f.blocks[(size_t)(j & (f.rows - 1))]; }

bool complete(const far_lists &f, uint64_t j, uint32_t d) {
  return d > j || f.done_prefix.load(std::memory_order_acquire) > j - d;
}

// Whether list d of block j is complete now; if not, the block is set aside
// until block j - d is done.
bool complete_or_set_aside(far_lists &f, uint64_t j, uint32_t d) {
  if (complete(f, j, d)) return true;
  std::lock_guard<std::mutex> held(f.lock);
  if (complete(f, j, d)) return true;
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
  f.full.reset(new std::atomic<bucket_chunk *>[(size_t)f.rows * f.reach]());
  f.blocks.assign(f.rows, far_block{});
  f.done_prefix.store(0);
}

void far_free(range_sieve *r) {
  r->far.lists.clear();
  r->far.full.reset();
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
    file<W, false>(r, g, writer, bucket_q_bits(q), w.index, w.bit + r->block_bits);
  }
}

// Block j's lists from its next distance down while they are complete; of
// the others, the chunks handed on so far.
template <typename W>
uint32_t cross_lists(range_sieve *r, uint32_t writer, uint64_t j, const far_geometry &g) {
  far_lists &f = r->far;
  far_block &b = block_of(f, j);
  // List d of block j is row j - d's.
  auto list = [&](uint32_t d) { return (size_t)((j - d) & (f.rows - 1)) * f.reach + d; };
  auto cross_full = [&](uint32_t d, auto file_next) {
    bucket_chunk *c = f.full[list(d)].exchange(nullptr, std::memory_order_acquire);
    if (c != nullptr)
      bucket_cross_chunks<W>(&r->buckets, writer, c, c->items + bucket_chunk_items, b.block,
                             b.bits, file_next);
  };
  auto cross_all = [&]<bool plain>() {
    auto file_next = [&](uint64_t q_bits, uint32_t index, uint64_t n) {
      file<W, plain>(r, g, writer, q_bits, index, n);
    };
    uint32_t d = b.next_d;
    for (; d >= 1 && complete(f, j, d); d--) {
      cross_full(d, file_next);
      bucket_item *c = f.lists[list(d)];
      f.lists[list(d)] = nullptr;
      bucket_cross_list<W>(&r->buckets, writer, c, b.block, b.bits, file_next);
    }
    for (uint32_t e = d; e >= 1; e--) cross_full(e, file_next);
    return d;
  };
  return g.plain ? cross_all.template operator()<true>() : cross_all.template operator()<false>();
}

// Block j's lists, then the far primes whose square is in it.
template <typename W>
bool cross_with(range_sieve *r, uint32_t writer, uint64_t j, std::vector<uint64_t> *resumable) {
  far_lists &f = r->far;
  far_block &b = block_of(f, j);
  const far_geometry g = geometry_of(r, j);
  for (;;) {
    b.next_d = cross_lists<W>(r, writer, j, g);
    if (b.next_d == 0) break;
    if (!complete_or_set_aside(f, j, b.next_d)) return false;
  }
  const uint64_t bs = range_block_start(r, j), be = bs + 2ull * b.bits;
  const uint32_t from = first_square_at_least(r->first_far, r->first_large, bs);
  const uint32_t to = first_square_at_least(from, r->first_large, be);
  for (uint32_t i = from; i < to; i++) {
    const wheel_position next = cross_square<W>(primes.entries[i], bs, b.block, b.bits);
    file<W, false>(r, g, writer, bucket_q_bits(primes.entries[i]), next.index, next.bit);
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
