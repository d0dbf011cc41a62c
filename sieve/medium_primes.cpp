// Primes between the small ones and the bucket bound, crossed off over the
// whole block (which stays in L2), each with an offset of its own in every
// thread.
#include <bit>

#include "sieve/range_sieve.h"


// The offset counts from the end of the previous block and is below q.
void skip_blocks(local_primes *mine, const block_skip &skip) {
  if (skip.blocks == 0) return;
  const uint32_t *usual_gap = mine->usual_gap.data();
  for (local_prime &p : mine->medium) {
    const uint32_t g = gap_mod(skip, *usual_gap++, p.q);
    p.offset = p.offset >= g ? p.offset - g : p.offset + p.q - g;
  }
}

void cross_medium(std::vector<local_prime> &primes, uint32_t *block, uint32_t bits) {
  for (local_prime &p : primes) {
    const uint32_t q = p.q;  // a local, or every store to the block reloads it
    uint32_t o = p.offset;
    for (; o < bits; o += q) block[o >> 5] &= std::rotl(0xFFFFFFFEu, (int)(o & 31));
    p.offset = o - bits;
  }
}
