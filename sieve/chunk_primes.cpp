// Turning a chunk's bits into the numbers they stand for. Every consumer does
// it for every chunk, so with one device its rate bounds the generator's.
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "sieve/generator.h"

namespace {

// Writes the numbers of the set bits of chunk words with odd number `base`
// at bit 0 to out[0..) and returns how many. The first few are written
// without testing for the end of the word, so most words cost no
// mispredicted exit: a word needs 32 slots, a pair of words 64.
template <typename Bits, int unconditional, typename Out>
inline uint32_t bit_numbers(Bits bits, Out base, Out *out) {
  constexpr Bits top = (Bits)1 << (8 * sizeof(Bits) - 1);  // ctz(bits | top) == ctz(bits) unless 0
  uint32_t n = 0;
  for (int i = 0; i < unconditional; i++) {
    out[i] = base + 2 * (Out)std::countr_zero((Bits)(bits | top));
    n += bits != 0;
    bits &= bits - 1;
  }
  for (; bits != 0; bits &= bits - 1) out[n++] = base + 2 * (Out)std::countr_zero(bits);
  return n;
}

struct plain_pairs {
  template <typename Out>
  uint32_t operator()(uint64_t bits, Out base, Out *out) const {
    return bit_numbers<uint64_t, 6>(bits, base, out);
  }
};

// The count from popcnt, so each slot is only a tzcnt, a store and a blsr
// (tzcnt of 0 is defined: no bit has to stand in for an empty word), and
// a seventh slot costs less than the mispredicted exits it saves.
struct bmi_pairs {
  template <typename Out>
  __attribute__((target("popcnt,bmi"))) uint32_t operator()(uint64_t bits, Out base,
                                                            Out *out) const {
    const uint32_t n = (uint32_t)_mm_popcnt_u64(bits);
    for (int i = 0; i < 7; i++) {
      out[i] = base + 2 * (Out)_tzcnt_u64(bits);
      bits = _blsr_u64(bits);
    }
    for (Out *o = out + 7; bits != 0; bits = _blsr_u64(bits)) *o++ = base + 2 * (Out)_tzcnt_u64(bits);
    return n;
  }
};

template <typename Pairs, typename Out>
inline uint32_t words_to_primes(const uint32_t *words, uint32_t *w, uint32_t count, Out start,
                                Out *out, uint32_t room, Pairs pairs) {
  uint32_t i = *w, c = 0;
  // Two pairs a round while they fit: half the loop's own work.
  for (; i + 4 <= count && c + 128 <= room; i += 4) {
    uint64_t a, b;
    memcpy(&a, words + i, sizeof a);
    memcpy(&b, words + i + 2, sizeof b);
    c += pairs(a, (Out)(start + 64 * (Out)i), out + c);
    c += pairs(b, (Out)(start + 64 * (Out)i + 128), out + c);
  }
  for (; i + 2 <= count && c + 64 <= room; i += 2) {
    uint64_t bits;  // words i and i + 1, little-endian
    memcpy(&bits, words + i, sizeof bits);
    c += pairs(bits, (Out)(start + 64 * (Out)i), out + c);
  }
  if (i < count && c + 32 <= room) {
    c += bit_numbers<uint32_t, 4>(words[i], (Out)(start + 64 * (Out)i), out + c);
    i++;
  }
  *w = i;
  return c;
}

// Flattened, as the pair function only inlines where popcnt and bmi are on.
__attribute__((target("popcnt,bmi"), flatten)) uint32_t chunk_primes_bmi(
    const uint32_t *words, uint32_t *w, uint32_t count, uint64_t start, uint64_t *out,
    uint32_t room) {
  return words_to_primes(words, w, count, start, out, room, bmi_pairs{});
}

__attribute__((target("popcnt,bmi"), flatten)) uint32_t chunk_offsets_bmi(
    const uint32_t *words, uint32_t count, uint32_t *out) {
  uint32_t w = 0;
  return words_to_primes(words, &w, count, 0u, out, UINT32_MAX, bmi_pairs{});
}

__attribute__((target("popcnt"))) uint64_t bit_count_popcnt(const uint32_t *words,
                                                            uint32_t count) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < count; i++) n += (uint64_t)__builtin_popcount(words[i]);
  return n;
}

bool has_bmi() {
  static const bool has = __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
  return has;
}

}  // namespace

uint32_t chunk_primes_plain(const uint32_t *words, uint32_t *w, uint32_t count, uint64_t start,
                            uint64_t *out, uint32_t room) {
  return words_to_primes(words, w, count, start, out, room, plain_pairs{});
}

uint32_t chunk_primes(const uint32_t *words, uint32_t *w, uint32_t count, uint64_t start,
                      uint64_t *out, uint32_t room) {
  if (has_bmi()) return chunk_primes_bmi(words, w, count, start, out, room);
  return chunk_primes_plain(words, w, count, start, out, room);
}

uint32_t chunk_offsets(const uint32_t *words, uint32_t count, uint32_t *out) {
  if (has_bmi()) return chunk_offsets_bmi(words, count, out);
  uint32_t w = 0;
  return words_to_primes(words, &w, count, 0u, out, UINT32_MAX, plain_pairs{});
}

uint64_t chunk_bit_count(const uint32_t *words, uint32_t count) {
  if (has_bmi()) return bit_count_popcnt(words, count);
  uint64_t n = 0;
  for (uint32_t i = 0; i < count; i++) n += (uint64_t)std::popcount(words[i]);
  return n;
}
