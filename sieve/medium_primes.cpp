// Primes between the wide ones and the bucket bound, crossed off over the
// whole block (which stays in L2), each with an offset of its own in every
// thread.
#include <bit>

#include "sieve/range_sieve.h"

// The offset counts from the end of the previous block and is below 3q.
void skip_blocks(local_primes *mine, const block_skip &skip) {
  if (skip.blocks == 0) return;
  local_prime *p = mine->medium.data();
  const size_t count = mine->medium.size();
  auto move_back = [](local_prime &m, uint32_t g) {
    m.offset = m.offset >= g ? m.offset - g : m.offset + (3 * m.q - g);
  };
  // A single thread keeps no usual gaps (it skips no blocks).
  if (mine->usual_gap.size() != count) {
    for (size_t i = 0; i < count; i++) move_back(p[i], (uint32_t)(skip.bits % (3ull * p[i].q)));
    return;
  }
  const uint32_t *usual_gap = mine->usual_gap.data();
  for (size_t i = 0; i < count; i++) move_back(p[i], gap_mod(skip, usual_gap[i], p[i].q));
}

void cross_medium(std::vector<local_prime> &primes, uint32_t *block, uint32_t bits) {
  auto cross = [block](int64_t at) { block[at >> 5] &= std::rotl(0xFFFFFFFEu, (int)(at & 31)); };
  const int64_t end = bits;
  for (local_prime &p : primes) {
    const int64_t q = p.q;  // a local, or every store to the block reloads it
    int64_t o = (int64_t)p.offset - q;  // m = 5 mod 6, maybe before the block
    if (o + q < end) {
      cross(o < 0 ? o + q : o);  // the same bit twice rather than one before the block
      cross(o + q);
      for (o += 3 * q; o + q < end; o += 3 * q) {
        cross(o);
        cross(o + q);
      }
      cross(o < end ? o : o - 2 * q);  // the last bit again rather than one past the block
    } else if ((uint64_t)o < bits) {
      cross(o);
    }
    p.offset = (uint32_t)(o + q - end);
  }
}
