// The bucket sieve for primes far larger than a block: each prime sits in the
// list of the one block that holds its next multiple, so a block touches only
// the primes that cross off something in it.
#include <cstdlib>

#include "driver/driver.h"
#include "sieve/range_sieve.h"

namespace {

constexpr uint32_t slab_chunks = 256;

bucket_chunk *new_chunk(bucket_rows *b, uint32_t writer) {
  bucket_chunk *c = b->spare[writer];
  if (c != nullptr) {
    b->spare[writer] = c->next;
    return c;
  }
  std::lock_guard<std::mutex> lock(b->slab_lock);
  bucket_chunk *slab = (bucket_chunk *)malloc(slab_chunks * sizeof(bucket_chunk));
  if (slab == nullptr) die_errno("malloc");
  b->slabs.push_back(slab);
  for (uint32_t i = 1; i < slab_chunks; i++) {
    slab[i].next = b->spare[writer];
    b->spare[writer] = &slab[i];
  }
  return &slab[0];
}

}  // namespace

void buckets_init(bucket_rows *b, uint32_t rows, uint32_t writers, uint32_t block_bits,
                  uint64_t block_total) {
  b->rows = rows;
  b->writers = writers;
  b->lists.assign((size_t)rows * writers, nullptr);
  b->spare.assign(writers, nullptr);
  b->block_bits = block_bits;
  b->inverse = UINT64_MAX / block_bits + 1;
  b->block_total = block_total;
}

void buckets_free(bucket_rows *b) {
  for (void *slab : b->slabs) free(slab);
  b->slabs.clear();
  b->lists.clear();
  b->spare.clear();
}

// n < 2^32 and block_bits < 2^32, so the rounded-up inverse gives the exact quotient.
void bucket_push(bucket_rows *b, uint32_t writer, uint64_t j, uint32_t q, uint64_t n) {
  const uint64_t d = (uint64_t)(((unsigned __int128)n * b->inverse) >> 64);
  const uint64_t target = j + d;
  if (target >= b->block_total) return;  // no multiple left in the range
  bucket_chunk *&head = b->lists[(size_t)(target & (b->rows - 1)) * b->writers + writer];
  if (head == nullptr || head->count == bucket_chunk_items) {
    bucket_chunk *c = new_chunk(b, writer);
    c->next = head;
    c->count = 0;
    head = c;
  }
  head->items[head->count++] = {q, (uint32_t)(n - d * b->block_bits)};
}

void bucket_cross(bucket_rows *b, uint32_t writer, uint64_t j, uint32_t *block, uint32_t bits) {
  const size_t row = (size_t)(j & (b->rows - 1)) * b->writers;
  for (uint32_t v = 0; v < b->writers; v++) {
    bucket_chunk *c = b->lists[row + v];
    b->lists[row + v] = nullptr;
    while (c != nullptr) {
      for (uint32_t i = 0; i < c->count; i++) {
        const bucket_item item = c->items[i];
        if (item.offset >= bits) continue;  // past the end of the last block
        block[item.offset >> 5] &= ~(1u << (item.offset & 31));
        bucket_push(b, writer, j, item.q, (uint64_t)item.offset + item.q);
      }
      bucket_chunk *next = c->next;
      c->next = b->spare[writer];
      b->spare[writer] = c;
      c = next;
    }
  }
}
