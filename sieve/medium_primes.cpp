// Primes between a segment and the bucket bound, crossed off over the whole
// block (which stays in L2), each with an offset of its own in every thread.
#include "sieve/range_sieve.h"

void cross_medium(std::vector<wheel_prime> &primes, uint32_t *block, uint32_t bits) {
  for (wheel_prime &p : primes) {
    uint64_t o = p.offset;
    uint32_t k = p.index;
    const uint64_t q = p.q;
    while (o < bits) {
      block[o >> 5] &= ~(1u << (o & 31));
      o += q * wheel_gap[k];
      k = (k + 1) & 7;
    }
    p.offset = o - bits;
    p.index = k;
  }
}

// The offset counts from the end of the previous block and is below 3q. Whole
// turns of the wheel drop out; then the prime steps back while the multiple
// before is still in this block.
void skip_blocks(std::vector<wheel_prime> &primes, const block_skip &skip) {
  if (skip.blocks == 0) return;
  for (wheel_prime &p : primes) {
    const uint64_t turn = (uint64_t)wheel_period * p.q;
    const uint64_t g = skip.usual ? p.usual_gap : skip.bits % turn;
    uint64_t o = p.offset >= g ? p.offset - g : p.offset + turn - g;
    uint32_t k = p.index;
    for (;;) {
      const uint32_t before = (k + 7) & 7;
      const uint64_t step = (uint64_t)p.q * wheel_gap[before];
      if (o < step) break;
      o -= step;
      k = before;
    }
    p.offset = o;
    p.index = k;
  }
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
