// Primes between the wide ones and the bucket bound, crossed off over the
// whole block (which stays in L2), each with an offset of its own in every
// thread.
#include <bit>

#include "sieve/range_sieve.h"

// The offset counts from the end of the previous block and is below 2q. The
// multiples repeat every 3q bits: moved back by the skip mod 3q, the offset
// is a multiple's, and the one before it may be in the block too.
void skip_blocks(local_primes *mine, const block_skip &skip) {
  if (skip.blocks == 0) return;
  local_prime *p = mine->medium.data();
  const size_t count = mine->medium.size();
  auto move_back = [](local_prime &m, uint32_t g) {
    const uint32_t before = other_step(m.step), period = m.step + before;
    m.offset = m.offset >= g ? m.offset - g : m.offset + (period - g);
    if (m.offset >= before) {
      m.offset -= before;
      m.step = before;
    }
  };
  // A single thread keeps no usual gaps (it skips no blocks).
  if (mine->usual_gap.size() != count) {
    for (size_t i = 0; i < count; i++)
      move_back(p[i], (uint32_t)(skip.bits % (3ull * local_q(p[i]))));
    return;
  }
  const uint32_t *usual_gap = mine->usual_gap.data();
  for (size_t i = 0; i < count; i++) move_back(p[i], gap_mod(skip, usual_gap[i], local_q(p[i])));
}

void cross_medium(std::vector<local_prime> &primes, uint32_t *block, uint32_t bits) {
  auto cross = [block](uint64_t at) { block[at >> 5] &= std::rotl(0xFFFFFFFEu, (int)(at & 31)); };
  for (local_prime &p : primes) {
    uint64_t o = p.offset;
    uint32_t step = p.step;
    const uint32_t other = other_step(step);
    for (;;) {
      if (o >= bits) break;
      cross(o);
      o += step;
      if (o >= bits) {
        step = other;
        break;
      }
      cross(o);
      o += other;
    }
    p.offset = (uint32_t)(o - bits);
    p.step = step;
  }
}
