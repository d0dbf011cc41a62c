// From the wheel layout (a byte per 30 numbers, multiples of 2, 3 and 5 left
// out) to the bitmap the generator hands out (a bit per odd number).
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

// Four bytes make 60 odd numbers.
inline uint64_t spread4(const uint8_t *w) {
  return (uint64_t)spread[w[0]] | (uint64_t)spread[w[1]] << 15 | (uint64_t)spread[w[2]] << 30 |
         (uint64_t)spread[w[3]] << 45;
}

}  // namespace

void wheel_to_odd_bits(const uint8_t *wheel, uint32_t shift, uint32_t *out, uint32_t words) {
  // The first `shift` odd numbers of the wheel lie before the block.
  unsigned __int128 acc = spread4(wheel) >> shift;
  uint32_t fill = 60 - shift;
  wheel += 4;
  uint32_t w = 0;
  for (; w + 2 <= words; w += 2) {
    while (fill < 64) {
      acc |= (unsigned __int128)spread4(wheel) << fill;
      fill += 60;
      wheel += 4;
    }
    const uint64_t low = (uint64_t)acc;
    memcpy(out + w, &low, sizeof low);
    acc >>= 64;
    fill -= 64;
  }
  if (w < words) {
    if (fill < 32) acc |= (unsigned __int128)spread4(wheel) << fill;
    out[w] = (uint32_t)acc;
  }
}
