// Primes between the wide ones and the bucket bound, crossed off over the
// whole block (which stays in L2), each with an offset of its own in every
// thread.
#include "sieve/range_sieve.h"

namespace {

// Clears bit `at` of the block. On x86 a bit reset in a register: faster
// here than a rotated mask or a mask from a table.
inline void clear_bit(uint32_t *block, uint64_t at) {
  uint32_t &word = block[at >> 5];
#if defined(__x86_64__) || defined(__i386__)
  uint32_t w = word;
  asm("btrl %1, %0" : "+r"(w) : "r"((uint32_t)at) : "cc");
  word = w;
#else
  word &= ~(1u << (at & 31));
#endif
}

// The multiples repeat every 3q bits: moved back by g < 3q mod 3q, the
// offset is a multiple's, and the one before it may be in the block too.
// Either way is as likely as the other, so neither is a branch.
inline void move_back(local_prime &m, uint32_t g) {
  const uint32_t before = other_step(m.step), period = m.step + before;
  uint32_t o = m.offset - g;
  o += period & -(uint32_t)(m.offset < g);
  const uint32_t earlier = -(uint32_t)(o >= before);
  m.offset = o - (before & earlier);
  m.step ^= (m.step ^ before) & earlier;
}

void cross_each(local_prime *p, size_t count, uint32_t *block, uint32_t bits) {
  auto cross = [block](uint64_t at) { clear_bit(block, at); };
  for (size_t i = 0; i < count; i++) {
    uint64_t o = p[i].offset;
    uint32_t step = p[i].step;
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
    p[i].offset = (uint32_t)(o - bits);
    p[i].step = step;
  }
}

// A pass of its own, as without the crossing loop around it the compiler
// does several primes at once.
void move_by_usual_gap(local_prime *__restrict p, const uint32_t *__restrict usual_gap,
                       size_t count) {
  for (size_t i = 0; i < count; i++) move_back(p[i], usual_gap[i]);
}

// The same the other way: moved on by 3q - g, or by nothing when g is 0.
void move_by_usual_gap_ahead(local_prime *__restrict p, const uint32_t *__restrict usual_gap,
                             size_t count) {
  for (size_t i = 0; i < count; i++) {
    const uint32_t g = usual_gap[i], period = p[i].step + other_step(p[i].step);
    move_back(p[i], g == 0 ? 0 : period - g);
  }
}

}  // namespace

// Every offset has moved on by the usual skip already (none with one
// thread), so only the difference from it is left.
void skip_blocks(local_primes *mine, const block_skip &skip) {
  if (skip.usual) return;
  local_prime *p = mine->medium.data();
  const size_t count = mine->medium.size();
  const bool back = skip.bits >= skip.usual_bits;
  const uint64_t rest = back ? skip.bits - skip.usual_bits : skip.usual_bits - skip.bits;
  // A few usual skips more or less (with two threads, any skip but a long
  // one) move by the gaps kept, with no division.
  if (skip.usual_bits != 0 && rest % skip.usual_bits == 0 && rest / skip.usual_bits <= 4) {
    for (uint64_t n = rest / skip.usual_bits; n > 0; n--)
      if (back)
        move_by_usual_gap(p, mine->usual_gap.data(), count);
      else
        move_by_usual_gap_ahead(p, mine->usual_gap.data(), count);
    return;
  }
  for (size_t i = 0; i < count; i++) {
    const uint32_t period = 3 * local_q(p[i]), g = gap_mod(rest, local_q(p[i]));
    move_back(p[i], back || g == 0 ? g : period - g);
  }
}

void cross_medium(local_primes *mine, uint32_t *block, uint32_t bits) {
  local_prime *p = mine->medium.data();
  const size_t count = mine->medium.size();
  cross_each(p, count, block, bits);
  if (!mine->usual_gap.empty()) move_by_usual_gap(p, mine->usual_gap.data(), count);
}
