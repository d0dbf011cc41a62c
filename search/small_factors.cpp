// The small-prime test of a candidate k*2^n+c: the first table prime
// 11 <= q <= 32767 that divides it.
//
// The fast walk does 16-bit Montgomery arithmetic (R = 2^16) with one vector
// lane per prime and never branches on a prime:
//   2^-n: each of n's eight hexadecimal digits picks a row of precomputed
//         powers, the same row for every prime, so at most seven
//         multiplications replace a power ladder of up to 28 squarings;
//   k:    its four 16-bit limbs are scaled by R^i mod q and reduced once.
// Both sides carry a factor R^-1, so q divides the term exactly when
// k R^-1 = -c 2^-n R^-1 (mod q), both sides fully reduced.
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "search/params.h"
#include "search/small_factors.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTREL_HAVE_AVX2 1
#define AVX2 __attribute__((target("avx2")))
#endif

namespace {

constexpr uint32_t max_lanes = 16;  // 16-bit lanes of an AVX2 vector
constexpr uint32_t digits = 8;      // n as eight 4-bit digits

std::vector<uint32_t> small_factor_table;  // 11, 13, ... 32779

// The constants of the table primes q <= 32767, one array per constant,
// each padded to whole vectors (the padding lanes never count).
struct lane_constants {
  uint32_t count = 0, stride = 0;
  std::vector<uint16_t> q, qinv;   // qinv = q^-1 mod 2^16
  std::vector<uint16_t> scale[3];  // R^(i+1) mod q, for k's limb i+1
  // Row d*16 + v: 2^(-v*16^d) R mod q; for d = 0 times R^-2, so that a
  // product of one entry per digit is 2^-n R^-1.
  std::vector<uint16_t> digit_power;
};

lane_constants lanes;

// What one candidate contributes: the same for every prime.
struct term_inputs {
  uint32_t limb[4];              // k, low limb first
  const uint16_t *row[digits];   // digit_power rows: the lowest digit's, then nonzero ones
  uint32_t rows;
  bool plus;                     // c = +1
};

// A zero digit above the lowest would multiply by R (Montgomery one): skipped.
term_inputs inputs_of(uint64_t k, uint32_t n, int c) {
  term_inputs in;
  for (int i = 0; i < 4; i++) in.limb[i] = (uint16_t)(k >> 16 * i);
  in.rows = 0;
  for (uint32_t d = 0; d < digits; d++)
    if (d == 0 || (n >> 4 * d & 15) != 0)
      in.row[in.rows++] = &lanes.digit_power[(d * 16 + (n >> 4 * d & 15)) * lanes.stride];
  in.plus = c > 0;
  return in;
}

// The prime of the first lane set in a byte mask of 16-bit lanes from
// position base, or 0.
uint32_t first_hit(uint32_t mask, uint32_t base) {
  uint32_t valid = lanes.count - base;
  if (valid < max_lanes) mask &= (1u << 2 * valid) - 1;
  return mask ? lanes.q[base + __builtin_ctz(mask) / 2] : 0;
}

// t R^-1 mod q for t = hi*R + lo with hi < q: with m = lo q^-1 mod R, t - m q
// is a multiple of R, and its quotient hi - (m q >> 16) lies in (-q, q).
uint32_t redc(uint32_t hi, uint32_t lo, uint32_t q, uint32_t qinv) {
  uint32_t m = (uint16_t)(lo * qinv);
  int32_t r = (int32_t)hi - (int32_t)(m * q >> 16);
  return r < 0 ? r + q : r;
}

// a b R^-1 mod q, for a b < q R.
uint32_t mont_mul(uint32_t a, uint32_t b, uint32_t q, uint32_t qinv) {
  uint32_t t = a * b;
  return redc(t >> 16, t & 0xffff, q, qinv);
}

uint32_t add_mod(uint32_t a, uint32_t b, uint32_t q) { return a + b >= q ? a + b - q : a + b; }

bool lane_divides(const term_inputs &in, uint32_t i) {
  uint32_t q = lanes.q[i], qinv = lanes.qinv[i];
  uint32_t x = in.row[0][i];
  for (uint32_t d = 1; d < in.rows; d++) x = mont_mul(x, in.row[d][i], q, qinv);
  uint32_t h = mont_mul(in.limb[1], lanes.scale[0][i], q, qinv);
  h = add_mod(h, mont_mul(in.limb[2], lanes.scale[1][i], q, qinv), q);
  h = add_mod(h, mont_mul(in.limb[3], lanes.scale[2][i], q, qinv), q);
  return redc(h, in.limb[0], q, qinv) == (in.plus ? q - x : x);
}

uint32_t walk_scalar(uint64_t k, uint32_t n, int c) {
  if (lanes.count == 0) return 0;
  term_inputs in = inputs_of(k, n, c);
  for (uint32_t i = 0; i < lanes.count; i++)
    if (lane_divides(in, i)) return lanes.q[i];
  return 0;
}

#ifdef __SSE2__
// The scalar steps on eight lanes; a signed shift turns (-q, q) into [0, q).
__m128i load_x8(const uint16_t *p) { return _mm_loadu_si128((const __m128i *)p); }

__m128i redc_x8(__m128i hi, __m128i lo, __m128i q, __m128i qinv) {
  __m128i r = _mm_sub_epi16(hi, _mm_mulhi_epu16(_mm_mullo_epi16(lo, qinv), q));
  return _mm_add_epi16(r, _mm_and_si128(q, _mm_srai_epi16(r, 15)));
}

__m128i mont_mul_x8(__m128i a, __m128i b, __m128i q, __m128i qinv) {
  return redc_x8(_mm_mulhi_epu16(a, b), _mm_mullo_epi16(a, b), q, qinv);
}

__m128i add_mod_x8(__m128i a, __m128i b, __m128i q) {
  __m128i s = _mm_sub_epi16(_mm_add_epi16(a, b), q);
  return _mm_add_epi16(s, _mm_and_si128(q, _mm_srai_epi16(s, 15)));
}

uint32_t hits_x8(const term_inputs &in, const __m128i limb[4], uint32_t i) {
  __m128i q = load_x8(&lanes.q[i]), qinv = load_x8(&lanes.qinv[i]);
  __m128i x = load_x8(in.row[0] + i);
  for (uint32_t d = 1; d < in.rows; d++) x = mont_mul_x8(x, load_x8(in.row[d] + i), q, qinv);
  __m128i h = mont_mul_x8(limb[1], load_x8(&lanes.scale[0][i]), q, qinv);
  h = add_mod_x8(h, mont_mul_x8(limb[2], load_x8(&lanes.scale[1][i]), q, qinv), q);
  h = add_mod_x8(h, mont_mul_x8(limb[3], load_x8(&lanes.scale[2][i]), q, qinv), q);
  if (in.plus) x = _mm_sub_epi16(q, x);
  return _mm_movemask_epi8(_mm_cmpeq_epi16(redc_x8(h, limb[0], q, qinv), x));
}

uint32_t walk_sse2(uint64_t k, uint32_t n, int c) {
  if (lanes.count == 0) return 0;
  term_inputs in = inputs_of(k, n, c);
  __m128i limb[4];
  for (int j = 0; j < 4; j++) limb[j] = _mm_set1_epi16((short)in.limb[j]);
  for (uint32_t i = 0; i < lanes.count; i += 8)
    if (uint32_t q = first_hit(hits_x8(in, limb, i), i)) return q;
  return 0;
}
#endif

#ifdef KESTREL_HAVE_AVX2
// The same on sixteen lanes, for processors that have AVX2.
AVX2 __m256i load_x16(const uint16_t *p) { return _mm256_loadu_si256((const __m256i *)p); }

AVX2 __m256i redc_x16(__m256i hi, __m256i lo, __m256i q, __m256i qinv) {
  __m256i r = _mm256_sub_epi16(hi, _mm256_mulhi_epu16(_mm256_mullo_epi16(lo, qinv), q));
  return _mm256_add_epi16(r, _mm256_and_si256(q, _mm256_srai_epi16(r, 15)));
}

AVX2 __m256i mont_mul_x16(__m256i a, __m256i b, __m256i q, __m256i qinv) {
  return redc_x16(_mm256_mulhi_epu16(a, b), _mm256_mullo_epi16(a, b), q, qinv);
}

AVX2 __m256i add_mod_x16(__m256i a, __m256i b, __m256i q) {
  __m256i s = _mm256_sub_epi16(_mm256_add_epi16(a, b), q);
  return _mm256_add_epi16(s, _mm256_and_si256(q, _mm256_srai_epi16(s, 15)));
}

AVX2 uint32_t hits_x16(const term_inputs &in, const __m256i limb[4], uint32_t i) {
  __m256i q = load_x16(&lanes.q[i]), qinv = load_x16(&lanes.qinv[i]);
  __m256i x = load_x16(in.row[0] + i);
  for (uint32_t d = 1; d < in.rows; d++) x = mont_mul_x16(x, load_x16(in.row[d] + i), q, qinv);
  __m256i h = mont_mul_x16(limb[1], load_x16(&lanes.scale[0][i]), q, qinv);
  h = add_mod_x16(h, mont_mul_x16(limb[2], load_x16(&lanes.scale[1][i]), q, qinv), q);
  h = add_mod_x16(h, mont_mul_x16(limb[3], load_x16(&lanes.scale[2][i]), q, qinv), q);
  if (in.plus) x = _mm256_sub_epi16(q, x);
  return _mm256_movemask_epi8(_mm256_cmpeq_epi16(redc_x16(h, limb[0], q, qinv), x));
}

AVX2 uint32_t walk_avx2(uint64_t k, uint32_t n, int c) {
  if (lanes.count == 0) return 0;
  term_inputs in = inputs_of(k, n, c);
  __m256i limb[4];
  for (int j = 0; j < 4; j++) limb[j] = _mm256_set1_epi16((short)in.limb[j]);
  for (uint32_t i = 0; i < lanes.count; i += 16)
    if (uint32_t q = first_hit(hits_x16(in, limb, i), i)) return q;
  return 0;
}
#endif

uint32_t (*fast_walk)(uint64_t, uint32_t, int) = walk_scalar;

uint64_t pow_mod(uint64_t b, uint64_t e, uint64_t q) {
  uint64_t r = 1;
  for (; e; e >>= 1, b = b * b % q)
    if (e & 1) r = r * b % q;
  return r;
}

void prime_constants_init(uint32_t i, uint32_t q) {
  uint32_t inv = q;  // right to 3 bits; each Newton step doubles that
  for (int s = 0; s < 3; s++) inv *= 2 - q * inv;
  lanes.q[i] = (uint16_t)q;
  lanes.qinv[i] = (uint16_t)inv;
  for (int s = 0; s < 3; s++) lanes.scale[s][i] = (uint16_t)pow_mod(2, 16 * (s + 1), q);
  uint64_t r = 65536 % q, half = (q + 1) / 2;
  uint64_t base = half;  // 2^(-16^d)
  for (uint32_t d = 0; d < digits; d++) {
    uint64_t v = d == 0 ? pow_mod(half, 16, q) : r;
    for (uint32_t j = 0; j < 16; j++, v = v * base % q)
      lanes.digit_power[(d * 16 + j) * lanes.stride + i] = (uint16_t)v;
    base = pow_mod(base, 16, q);
  }
}

void lane_constants_init() {
  lanes = lane_constants{};
  while (lanes.count < small_factor_table.size() && small_factor_table[lanes.count] <= 32767)
    lanes.count++;
  lanes.stride = (lanes.count + max_lanes - 1) / max_lanes * max_lanes;
  for (std::vector<uint16_t> *v : {&lanes.q, &lanes.qinv, &lanes.scale[0], &lanes.scale[1],
                                   &lanes.scale[2]})
    v->assign(lanes.stride, 0);
  lanes.digit_power.assign(digits * 16 * lanes.stride, 0);
  for (uint32_t i = 0; i < lanes.count; i++) prime_constants_init(i, small_factor_table[i]);
}

// Montgomery arithmetic with R = 2^16 for odd q < 2^15.
uint32_t redc16(uint32_t t, uint32_t q, uint32_t qinv) {
  uint32_t m = (uint16_t)((uint16_t)t * qinv);
  uint32_t r = (t + m * q) >> 16;
  return r >= q ? r - q : r;
}

}  // namespace

bool small_factor_path_available(small_factor_path path) {
  switch (path) {
    case small_factor_path::scalar:
      return true;
    case small_factor_path::sse2:
#ifdef __SSE2__
      return true;
#else
      return false;
#endif
    case small_factor_path::avx2:
#ifdef KESTREL_HAVE_AVX2
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

uint32_t small_prime_factor_on(small_factor_path path, uint64_t k, uint32_t n, int c) {
#ifdef KESTREL_HAVE_AVX2
  if (path == small_factor_path::avx2) return walk_avx2(k, n, c);
#endif
#ifdef __SSE2__
  if (path == small_factor_path::sse2) return walk_sse2(k, n, c);
#endif
  return walk_scalar(k, n, c);
}

void small_factor_table_init() {
  small_factor_table.clear();
  for (uint32_t q = 11; small_factor_table.size() < 3510; q += 2) {
    bool prime = true;
    for (uint32_t d = 3; d * d <= q && prime; d += 2) prime = q % d != 0;
    if (prime) small_factor_table.push_back(q);
  }
  lane_constants_init();
  fast_walk = walk_scalar;
#ifdef __SSE2__
  fast_walk = walk_sse2;
#endif
#ifdef KESTREL_HAVE_AVX2
  if (__builtin_cpu_supports("avx2")) fast_walk = walk_avx2;
#endif
}

uint32_t small_prime_factor(uint64_t k, uint32_t n, int c) { return fast_walk(k, n, c); }

bool divides_small(uint32_t n, uint32_t q, uint64_t k, int c) {
  uint32_t qinv = (3 * q) ^ 2;  // -q^-1 mod 2^16 after Newton steps from q^-1
  for (int i = 0; i < 3; i++) qinv = (uint16_t)(qinv * (2 - q * qinv));
  qinv = (uint16_t)(0x10000 - qinv);
  int bits = 32 - __builtin_clz(n);
  uint32_t t = n >> (bits - 4);  // top four bits, the Montgomery form of 2^-t is 2^(16-t)
  uint32_t r = (1u << (16 - t)) % q;
  for (int b = bits - 5; b >= 0; b--) {
    r = redc16(r * r, q, qinv);
    if (n >> b & 1) r = ((r & 1) ? r + q : r) >> 1;
  }
  r = redc16(r, q, qinv);  // 2^-n mod q
  uint32_t kq = (uint32_t)(k % q);
  return c > 0 ? kq == q - r : kq == r;
}

uint32_t small_prime_factor_plain(uint64_t k, uint32_t n, int c) {
  for (uint32_t q : small_factor_table) {
    if (q > 32767) return 0;
    if (divides_small(n, q, k, c)) return q;
  }
  return 0;
}
