// The bucket sieve for primes far larger than a block: each prime sits in the
// list of the one block that holds its next multiple, so a block touches only
// the primes that cross off something in it.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "driver/driver.h"
#include "sieve/range_sieve.h"

namespace {

// Slabs are mapped whole and filled in by the system at once: near 2^62 the
// buckets take most of a gigabyte at start-up, and page faults one 4 KiB
// chunk at a time, from every thread, cost more than the filing itself.
constexpr uint32_t slab_chunks = 2048;  // 8 MiB
constexpr size_t slab_bytes = slab_chunks * sizeof(bucket_chunk);
// Up to this many rows the heads by distance are laid out again for each
// block; only very small blocks have more.
constexpr uint32_t by_distance_rows = 4096;

}  // namespace

bucket_chunk *bucket_new_chunk(bucket_rows *b, uint32_t writer) {
  bucket_chunk *c = b->spare[writer];
  if (c != nullptr) {
    b->spare[writer] = c->next;
    return c;
  }
  // Mapped outside the lock, so that threads filing at once fault their
  // slabs in side by side.
  void *mapped = mmap(nullptr, slab_bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapped == MAP_FAILED) die_errno("malloc");
  bucket_chunk *slab = (bucket_chunk *)mapped;
  {
    std::lock_guard<std::mutex> lock(b->slab_lock);
    b->slabs.push_back(slab);
  }
  for (uint32_t i = 1; i < slab_chunks; i++) {
    slab[i].next = b->spare[writer];
    b->spare[writer] = &slab[i];
  }
  return &slab[0];
}

void bucket_spare_chunk(bucket_rows *b, uint32_t writer, bucket_chunk *c) {
  c->next = b->spare[writer];
  b->spare[writer] = c;
}

void buckets_init(bucket_rows *b, uint32_t rows, uint32_t writers, uint32_t block_bits,
                  uint64_t total_bits) {
  b->rows = rows;
  b->writers = writers;
  b->lists.assign((size_t)rows * writers, nullptr);
  b->by_distance.assign(rows <= by_distance_rows ? (size_t)rows * writers : 0, nullptr);
  b->spare.assign(writers, nullptr);
  b->block_bits = block_bits;
  b->inverse = UINT64_MAX / block_bits + 1;
  b->total_bits = total_bits;
  b->wheel = item_wheel_of(block_bits);
}

void buckets_free(bucket_rows *b) {
  for (void *slab : b->slabs) munmap(slab, slab_bytes);
  b->slabs.clear();
  b->lists.clear();
  b->by_distance.clear();
  b->spare.clear();
}

namespace {

// The fields a push needs, copied out so that stores into the lists do not
// make the compiler read them again; `left` is the range's bits from the
// filing block's start.
struct geometry {
  uint64_t inverse, left;
  uint32_t block_bits, row_mask;
};

geometry geometry_of(const bucket_rows *b, uint64_t j) {
  return {b->inverse, b->total_bits - j * b->block_bits, b->block_bits, b->rows - 1};
}

// Where a multiple d blocks after the filing block's goes: the ring's head
// of that block, or the same through the heads by distance.
struct ring_heads {
  bucket_item **mine;
  uint64_t j;
  uint32_t row_mask;
  bucket_item *&operator()(uint64_t d) const { return mine[(j + d) & row_mask]; }
};

struct distance_heads {
  bucket_item ***at;
  bucket_item *&operator()(uint64_t d) const { return *at[d]; }
};

ring_heads ring_of(bucket_rows *b, uint32_t writer, uint64_t j) {
  return {&b->lists[(size_t)writer * b->rows], j, b->rows - 1};
}

// n < 2^34 (an offset in a block plus at most 7q) with block_bits <= 2^25 on
// the mod-2310 wheel, or plus 5q with block_bits <= 2^28 on the mod-210 one,
// and n < 2^33 (at most 3q) with block_bits <= 2^31 on the mod-30 one: each
// way the rounded-up inverse gives the exact quotient. Short of the range's
// end by more than the ring, n is never past it.
template <typename W, bool near_end, typename Heads>
inline void push(bucket_rows *b, const geometry &g, Heads heads, uint32_t writer,
                 uint64_t q_bits, uint32_t index, uint64_t n) {
  if (near_end && n >= g.left) return;  // no multiple left in the range
  const uint64_t d = (uint64_t)(((unsigned __int128)n * g.inverse) >> 64);
  bucket_append(b, writer, heads(d),
                bucket_with<W>(q_bits, index, (uint32_t)(n - d * g.block_bits)));
}

template <typename W>
void seed_with(bucket_rows *b, uint32_t writer, const uint32_t *q, uint32_t count,
               uint64_t start) {
  const geometry g = geometry_of(b, 0);
  const ring_heads heads = ring_of(b, writer, 0);
  // The first multiples a batch at a time: each is a chain of long latencies
  // (a division among them), and a loop of nothing else overlaps them.
  constexpr uint32_t batch = 256;
  wheel_position first[batch];
  uint64_t m[batch];
  for (uint32_t i = 0; i < count; i += batch) {
    const uint32_t n = std::min(batch, count - i);
    least_multipliers(q + i, n, start, m);
    for (uint32_t k = 0; k < n; k++) first[k] = W::first_from(q[i + k], m[k], start);
    for (uint32_t k = 0; k < n; k++)
      push<W, true>(b, g, heads, writer, bucket_q_bits(q[i + k]), first[k].index, first[k].bit);
  }
}

template <typename W, bool near_end, typename Heads>
void cross_rows(bucket_rows *b, uint32_t writer, uint64_t j, uint32_t *block, uint32_t bits,
                const geometry &g, Heads heads) {
  const size_t row = (size_t)(j & g.row_mask);
  for (uint32_t v = 0; v < b->writers; v++) {
    // Without bucket primes the rows stay empty and blocks a ring apart may be
    // under way at once: an empty row is only read.
    bucket_item *c = b->lists[(size_t)v * b->rows + row];
    if (c == nullptr) continue;
    b->lists[(size_t)v * b->rows + row] = nullptr;
    bucket_cross_list<W>(b, writer, c, block, bits,
                         [&](uint64_t q_bits, uint32_t index, uint64_t n) {
                           push<W, near_end>(b, g, heads, writer, q_bits, index, n);
                         });
  }
}

// Near the range's end, or with a ring too long to lay out for every block,
// straight through the ring; else through the heads by distance, with no
// test for the end.
template <typename W>
void cross_with(bucket_rows *b, uint32_t writer, uint64_t j, uint32_t *block, uint32_t bits) {
  const geometry g = geometry_of(b, j);
  const ring_heads ring = ring_of(b, writer, j);
  if (g.left <= (uint64_t)b->rows * g.block_bits || b->by_distance.empty()) {
    cross_rows<W, true>(b, writer, j, block, bits, g, ring);
    return;
  }
  bucket_item ***at = &b->by_distance[(size_t)writer * b->rows];
  for (uint32_t d = 0; d < b->rows; d++) at[d] = &ring(d);
  cross_rows<W, false>(b, writer, j, block, bits, g, distance_heads{at});
}

}  // namespace

void bucket_start(bucket_rows *b, uint32_t writer, uint64_t j, const uint32_t *q, uint32_t count,
                  uint64_t bs, uint32_t *block, uint32_t bits) {
  const geometry g = geometry_of(b, j);
  const ring_heads heads = ring_of(b, writer, j);
  with_item_wheel(b, [&]<typename W>() {
    for (uint32_t i = 0; i < count; i++) {
      const wheel_position next = cross_square<W>(q[i], bs, block, bits);
      push<W, true>(b, g, heads, writer, bucket_q_bits(q[i]), next.index, next.bit);
    }
  });
}

void bucket_seed(bucket_rows *b, uint32_t writer, const uint32_t *q, uint32_t count,
                 uint64_t start) {
  with_item_wheel(b, [&]<typename W>() { seed_with<W>(b, writer, q, count, start); });
}

void bucket_cross(bucket_rows *b, uint32_t writer, uint64_t j, uint32_t *block, uint32_t bits) {
  with_item_wheel(b, [&]<typename W>() { cross_with<W>(b, writer, j, block, bits); });
}
