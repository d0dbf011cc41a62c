// Primes between a segment and the bucket bound, crossed off over the whole
// block (which stays in L2), each with an offset of its own in every thread.
#include "sieve/range_sieve.h"

void cross_medium(std::vector<local_prime> &primes, uint32_t *block, uint32_t bits) {
  cross_few(primes.data(), primes.data() + primes.size(), block, bits);
}

// Most far primes miss a given block, so the pass over them is branch-free:
// offsets move on, and the few multiples found are crossed off afterwards.
void cross_far(local_primes *mine, const far_prime *far, uint32_t *block, uint32_t bits) {
  const size_t n = mine->far.size();
  uint32_t *offset = mine->far.data();
  mine->hits.resize(n + 1);
  uint32_t *hits = mine->hits.data();
  size_t found = 0;
  for (size_t i = 0; i < n; i++) {
    const uint32_t q = far[i].q, gap = far[i].gap;
    uint32_t o = offset[i];
    const uint32_t in = 0u - (uint32_t)(o < bits);
    hits[found] = o;
    found += in & 1;
    o = o + (q & in) - bits;  // from the end of this block, below q
    offset[i] = o >= gap ? o - gap : o + q - gap;
  }
  for (size_t k = 0; k < found; k++) block[hits[k] >> 5] &= ~(1u << (hits[k] & 31));
}
