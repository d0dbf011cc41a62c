// From the wheel layout (a byte per 30 numbers, multiples of 2, 3 and 5 left
// out) to the bitmap the generator hands out (a bit per odd number).
#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstring>

#include "sieve/range_sieve.h"

namespace {

// The 15 odd numbers of a wheel byte, as bits (r - 1) / 2 for its residues r.
constexpr std::array<uint16_t, 256> spread = [] {
  std::array<uint16_t, 256> t{};
  for (uint32_t b = 0; b < 256; b++)
    for (uint32_t k = 0; k < 8; k++)
      if (b >> k & 1) t[b] |= (uint16_t)(1u << (wheel_residues[k] - 1) / 2);
  return t;
}();

// The same for four bytes side by side, 60 odd numbers.
constexpr uint64_t spread_mask = [] {
  uint64_t m = 0;
  for (uint32_t i = 0; i < 4; i++)
    for (uint32_t k = 0; k < 8; k++) m |= 1ull << (15 * i + (wheel_residues[k] - 1) / 2);
  return m;
}();

struct by_table {
  uint64_t operator()(const uint8_t *w) const {
    return (uint64_t)spread[w[0]] | (uint64_t)spread[w[1]] << 15 |
           (uint64_t)spread[w[2]] << 30 | (uint64_t)spread[w[3]] << 45;
  }
};

struct by_pdep {
  __attribute__((target("bmi2"))) uint64_t operator()(const uint8_t *w) const {
    uint32_t x;
    memcpy(&x, w, sizeof x);
    return _pdep_u64(x, spread_mask);
  }
};

// Holds `fill` bits in a word and adds 60 at a time: a 64-bit word takes
// one group of four bytes, and every 16th word a second.
template <typename Spread4>
__attribute__((always_inline)) inline void spread_words(const uint8_t *wheel, uint32_t shift,
                                                        uint32_t *out, uint32_t words,
                                                        Spread4 spread4) {
  // The first `shift` odd numbers of the wheel lie before the block.
  uint64_t acc = spread4(wheel) >> shift;
  uint32_t fill = 60 - shift;
  wheel += 4;
  uint32_t w = 0;
  for (; w + 2 <= words; w += 2) {
    uint64_t group = spread4(wheel);
    wheel += 4;
    if (fill < 4) {
      acc |= group << fill;
      fill += 60;
      group = spread4(wheel);
      wheel += 4;
    }
    const uint64_t word = acc | group << fill;
    memcpy(out + w, &word, sizeof word);
    acc = group >> (64 - fill);
    fill -= 4;
  }
  if (w < words) {
    if (fill < 32) acc |= spread4(wheel) << fill;
    out[w] = (uint32_t)acc;
  }
}

__attribute__((target("bmi2"))) void spread_by_pdep(const uint8_t *wheel, uint32_t shift,
                                                    uint32_t *out, uint32_t words) {
  spread_words(wheel, shift, out, words, by_pdep{});
}

// pdep where it is one fast instruction: AMD before family 19h runs it in
// microcode, many times slower than the table.
bool pdep_is_fast() {
  if (!__builtin_cpu_supports("bmi2")) return false;
  if (__builtin_cpu_is("intel")) return true;
  if (!__builtin_cpu_is("amd")) return false;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const unsigned family = (eax >> 8 & 0xF) == 0xF ? 0xF + (eax >> 20 & 0xFF) : eax >> 8 & 0xF;
  return family >= 0x19;
}

}  // namespace

bool wheel_spread_uses_pdep() {
  static const bool fast = pdep_is_fast();
  return fast;
}

void wheel_to_odd_bits_by_table(const uint8_t *wheel, uint32_t shift, uint32_t *out,
                                uint32_t words) {
  spread_words(wheel, shift, out, words, by_table{});
}

void wheel_to_odd_bits(const uint8_t *wheel, uint32_t shift, uint32_t *out, uint32_t words) {
  if (wheel_spread_uses_pdep())
    spread_by_pdep(wheel, shift, out, words);
  else
    wheel_to_odd_bits_by_table(wheel, shift, out, words);
}
