// Primes between the small ones and the bucket bound, crossed off over the
// whole block (which stays in L2), each with an offset of its own in every
// thread.
#include "sieve/range_sieve.h"

void cross_few(local_prime *p, local_prime *end, uint32_t *region, uint32_t bits) {
  for (; p != end; p++) {
    uint32_t o = p->offset;
    const uint32_t q = p->q;
    for (; o < bits; o += q) region[o >> 5] &= ~(1u << (o & 31));
    p->offset = o - bits;
  }
}

// The offset counts from the end of the previous block and is below q.
void skip_blocks(std::vector<local_prime> &primes, const block_skip &skip) {
  if (skip.blocks == 0) return;
  for (local_prime &p : primes) {
    const uint32_t g = gap_mod(skip, p.usual_gap, p.q);
    p.offset = p.offset >= g ? p.offset - g : p.offset + p.q - g;
  }
}

void cross_medium(std::vector<local_prime> &primes, uint32_t *block, uint32_t bits) {
  cross_few(primes.data(), primes.data() + primes.size(), block, bits);
}
