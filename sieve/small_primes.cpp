// Primes below wide_limit, crossed off in the wheel layout. A round of 8
// multiples q*m, m = 30c + 1 ... 30c + 29, spans exactly q bytes, and for a
// given q mod 30 each multiple of a round has a fixed bit and a byte offset
// that is linear in q / 30; so a round is 8 plain byte ANDs. Rounds are
// crossed whole, segment by segment while the segment is in L1: a round that
// starts in a segment may reach up to q bytes into the next one, which is
// already pre-sieved. A prime whose round is wider than a segment would be
// visited in every segment for a round in few of them, so those are crossed
// the same way over the whole block at once. The primes are kept by residue,
// so each loop is compiled for one residue's offsets and masks.
#include <array>
#include <utility>

#include "sieve/range_sieve.h"

namespace {

// For q = 30a + R: multiple k of a round lies a * (M_k - 1) + floor(R M_k / 30)
// bytes after the round's first, at the bit of R M_k mod 30.
constexpr uint32_t round_offset(uint32_t q, uint32_t k) {
  return q / 30 * (wheel_residues[k] - 1) + q % 30 * wheel_residues[k] / 30;
}

template <uint32_t R>
struct round_shape {
  static constexpr std::array<uint8_t, 8> mask = [] {
    std::array<uint8_t, 8> m{};
    for (uint32_t k = 0; k < 8; k++)
      m[k] = (uint8_t) ~(1u << wheel_next[R * wheel_residues[k] % 30].index);
    return m;
  }();

  static void offsets(uint32_t q, int32_t off[8]) {
    const int32_t a = (int32_t)(q / 30);
    for (uint32_t k = 0; k < 8; k++)
      off[k] = a * (int32_t)(wheel_residues[k] - 1) + (int32_t)round_offset(R, k);
  }

  // Multiples `from` to 7 of the round at w, each one byte AND with a fixed mask.
  template <uint32_t from>
  static void cross(uint8_t *w, const int32_t off[8]) {
    [&]<uint32_t... k>(std::integer_sequence<uint32_t, k...>) {
      ((w[off[from + k]] &= mask[from + k]), ...);
    }(std::make_integer_sequence<uint32_t, 8 - from>());
  }
};

// The first multiple q*m >= max(q*q, base) and the rest of its round; the
// next round's start, or none when the first multiple is past the block.
template <uint32_t R>
int32_t start_one(uint32_t q, uint64_t base, uint32_t bytes, uint8_t *wheel) {
  using shape = round_shape<R>;
  const wheel_multiple w = wheel_multiplier(q, base);
  const uint64_t byte = (q * w.m - base) / 30;
  if (byte >= bytes) return INT32_MAX;
  int32_t off[8];
  shape::offsets(q, off);
  const int32_t p = (int32_t)byte - off[w.index];
  for (uint32_t j = w.index; j < 8; j++) wheel[p + off[j]] &= shape::mask[j];
  return p + (int32_t)q;
}

template <uint32_t R>
void start_residue(const uint32_t *q, uint32_t count, uint64_t base, uint32_t bytes,
                   uint8_t *wheel, int32_t *round) {
  for (uint32_t i = 0; i < count; i++) round[i] = start_one<R>(q[i], base, bytes, wheel);
}

// x mod q in [0, q); x is mostly in [0, q) with one thread and below 0
// with several.
inline int32_t round_mod(int64_t x, uint32_t q) {
  if (x >= 0) return x < q ? (int32_t)x : (int32_t)(x % q);
  const uint64_t below = (uint64_t)(-x - 1);  // 32-bit division where it fits
  return (int32_t)(q - 1 - (below >> 32 ? below % q : (uint32_t)below % q));
}

// From the thread's previous block, `delta` bytes before: the next round
// moves to this block's bytes, mod q, into [0, q), and the round before it
// is crossed again, as its multiples here fell past the previous block's
// bytes. Its first multiple is always before this block; later ones before
// it go to the headroom. q itself is never crossed: a prime starts only in
// the block of its square or later, far past q.
template <uint32_t R>
void carry_residue(const uint32_t *q, uint32_t count, uint64_t base, uint32_t bytes,
                   int64_t delta, uint8_t *wheel, int32_t *round) {
  using shape = round_shape<R>;
  for (uint32_t i = 0; i < count; i++) {
    if (round[i] == INT32_MAX) {
      round[i] = start_one<R>(q[i], base, bytes, wheel);
      continue;
    }
    const int32_t p = round_mod(round[i] - delta, q[i]);
    int32_t off[8];
    shape::offsets(q[i], off);
    shape::template cross<1>(wheel + p - (int32_t)q[i], off);
    round[i] = p;
  }
}

template <uint32_t R>
void cross_residue(const uint32_t *q, uint32_t count, int32_t *round, uint8_t *wheel,
                   int32_t end) {
  using shape = round_shape<R>;
  for (uint32_t i = 0; i < count; i++) {
    int32_t p = round[i];
    if (p >= end) continue;
    int32_t off[8];
    shape::offsets(q[i], off);
    do {
      shape::template cross<0>(wheel + p, off);
      p += (int32_t)q[i];
    } while (p < end);
    round[i] = p;
  }
}

template <typename F>
void for_residue(uint32_t k, F &&f) {
  switch (k) {
    case 0: f.template operator()<1>(); break;
    case 1: f.template operator()<7>(); break;
    case 2: f.template operator()<11>(); break;
    case 3: f.template operator()<13>(); break;
    case 4: f.template operator()<17>(); break;
    case 5: f.template operator()<19>(); break;
    case 6: f.template operator()<23>(); break;
    default: f.template operator()<29>(); break;
  }
}

}  // namespace

void small_split(const uint32_t *q, uint32_t count, std::vector<uint32_t> by_residue[8]) {
  for (uint32_t c = 0; c < 8; c++) by_residue[c].clear();
  for (uint32_t i = 0; i < count; i++) by_residue[wheel_next[q[i] % 30].index].push_back(q[i]);
}

void small_start(const std::vector<uint32_t> by_residue[8], uint64_t base, uint32_t bytes,
                 uint8_t *wheel, std::vector<int32_t> round[8]) {
  for (uint32_t c = 0; c < 8; c++) {
    round[c].resize(by_residue[c].size());
    for_residue(c, [&]<uint32_t R>() {
      start_residue<R>(by_residue[c].data(), (uint32_t)by_residue[c].size(), base, bytes, wheel,
                       round[c].data());
    });
  }
}

void small_carry(const std::vector<uint32_t> by_residue[8], uint64_t before, uint64_t base,
                 uint32_t bytes, uint8_t *wheel, std::vector<int32_t> round[8]) {
  const int64_t delta = (int64_t)((base - before) / 30);
  for (uint32_t c = 0; c < 8; c++)
    for_residue(c, [&]<uint32_t R>() {
      carry_residue<R>(by_residue[c].data(), (uint32_t)by_residue[c].size(), base, bytes, delta,
                       wheel, round[c].data());
    });
}

void cross_small(const std::vector<uint32_t> by_residue[8], std::vector<int32_t> round[8],
                 uint8_t *wheel, uint32_t end) {
  for (uint32_t c = 0; c < 8; c++)
    for_residue(c, [&]<uint32_t R>() {
      cross_residue<R>(by_residue[c].data(), (uint32_t)by_residue[c].size(), round[c].data(),
                       wheel, (int32_t)end);
    });
}
