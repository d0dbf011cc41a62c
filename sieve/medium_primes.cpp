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

namespace {

// Most far primes miss a given block, so the pass over them is branch-free:
// offsets move on, and the few multiples found are crossed off afterwards.
template <bool move>
size_t far_pass(uint32_t *offset, const far_prime *far, size_t from, size_t to,
                const block_skip &skip, uint32_t bits, uint32_t *hits, size_t found) {
  for (size_t i = from; i < to; i++) {
    const uint32_t q = far[i].q;
    uint32_t o = offset[i];
    if (move) {
      const uint32_t g = gap_mod(skip, far[i].usual_gap, q);
      o = o >= g ? o - g : o + q - g;
    }
    const uint32_t in = 0u - (uint32_t)(o < bits);
    hits[found] = o;
    found += in & 1;
    offset[i] = o + (q & in) - bits;  // from the end of this block, below q
  }
  return found;
}

}  // namespace

void cross_far(local_primes *mine, const far_prime *far, size_t aimed, const block_skip &skip,
               uint32_t *block, uint32_t bits) {
  const size_t n = mine->far.size();
  uint32_t *offset = mine->far.data();
  mine->hits.resize(n + 1);
  uint32_t *hits = mine->hits.data();
  size_t found = skip.blocks == 0 ? far_pass<false>(offset, far, 0, aimed, skip, bits, hits, 0)
                                  : far_pass<true>(offset, far, 0, aimed, skip, bits, hits, 0);
  found = far_pass<false>(offset, far, aimed, n, skip, bits, hits, found);
  for (size_t k = 0; k < found; k++) block[hits[k] >> 5] &= ~(1u << (hits[k] & 31));
}
