// Primes below a segment, crossed off in the wheel layout segment by segment
// while the segment is in L1. A round of 8 multiples q*m, m = 30c + 1 ... 30c
// + 29, spans exactly q bytes, and for a given q mod 30 each multiple of the
// round has a fixed bit and a byte offset that is linear in q / 30; so a round
// is 8 plain byte ANDs.
#include <array>
#include <utility>

#include "sieve/range_sieve.h"

namespace {

constexpr uint32_t wheel_class(uint32_t r) {
  uint32_t k = 0;
  while (wheel_residues[k] != r) k++;
  return k;
}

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
      m[k] = (uint8_t) ~(1u << wheel_class(R * wheel_residues[k] % 30));
    return m;
  }();
};

template <uint32_t R>
void cross_rounds(uint8_t *seg, int32_t size, small_state &s, uint32_t q) {
  using shape = round_shape<R>;
  const int32_t a = (int32_t)(q / 30);
  int32_t off[8];
  for (uint32_t k = 0; k < 8; k++)
    off[k] = a * (int32_t)(wheel_residues[k] - 1) + (int32_t)round_offset(R, k);
  int32_t p = s.round;
  for (uint32_t k = s.index; k < 8; k++) {
    if (p + off[k] >= size) {
      s = {p - size, k};
      return;
    }
    seg[p + off[k]] &= shape::mask[k];
  }
  p += (int32_t)q;
  for (; p + off[7] < size; p += (int32_t)q) {
    seg[p + off[0]] &= shape::mask[0];
    seg[p + off[1]] &= shape::mask[1];
    seg[p + off[2]] &= shape::mask[2];
    seg[p + off[3]] &= shape::mask[3];
    seg[p + off[4]] &= shape::mask[4];
    seg[p + off[5]] &= shape::mask[5];
    seg[p + off[6]] &= shape::mask[6];
    seg[p + off[7]] &= shape::mask[7];
  }
  for (uint32_t k = 0;; k++) {
    if (p + off[k] >= size) {
      s = {p - size, k};
      return;
    }
    seg[p + off[k]] &= shape::mask[k];
  }
}

using cross_fn = void (*)(uint8_t *, int32_t, small_state &, uint32_t);
constexpr cross_fn crossers[8] = {&cross_rounds<1>,  &cross_rounds<7>,  &cross_rounds<11>,
                                  &cross_rounds<13>, &cross_rounds<17>, &cross_rounds<19>,
                                  &cross_rounds<23>, &cross_rounds<29>};

constexpr std::array<uint8_t, 30> class_of = [] {
  std::array<uint8_t, 30> c{};
  for (uint32_t k = 0; k < 8; k++) c[wheel_residues[k]] = (uint8_t)k;
  return c;
}();

}  // namespace

void small_start(const uint32_t *q, uint32_t count, uint64_t base, uint32_t bytes,
                 small_state *state) {
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t m = wheel_multiplier(q[i], base);
    const uint32_t k = class_of[m % 30];
    const uint64_t byte = (q[i] * m - base) / 30;
    if (byte >= bytes) {
      state[i] = {INT32_MAX / 2, 0};  // no multiple in this block
      continue;
    }
    state[i] = {(int32_t)byte - (int32_t)round_offset(q[i], k), k};
  }
}

void cross_small(const uint32_t *q, uint32_t count, small_state *state, uint8_t *segment,
                 uint32_t bytes) {
  for (uint32_t i = 0; i < count; i++) {
    if (state[i].round >= (int32_t)bytes) {
      state[i].round -= (int32_t)bytes;
      continue;
    }
    crossers[class_of[q[i] % 30]](segment, (int32_t)bytes, state[i], q[i]);
  }
}
