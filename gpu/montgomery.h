// Montgomery arithmetic with R = 2^64 on the processor: the same algorithm,
// step for step, as the routines of gpu/kernel/kestrel.cl (one lane here).
// N is an odd modulus below 2^63 (2^62 for the lazy routines), Ns = -N^-1
// mod 2^64. Results lie in [0, N] and equal N only for an exact residue of
// 0; the lazy ones lie in [0, 2N).
#pragma once
#include <cstdint>

inline uint64_t mul_hi(uint64_t a, uint64_t b) {
  return (uint64_t)(((unsigned __int128)a * b) >> 64);
}

inline uint64_t mad_hi(uint64_t a, uint64_t b, uint64_t c) { return mul_hi(a, b) + c; }

// The kernel's D_IFMA52 high product x*N / 2^64 for N < 2^52: x = xh*2^52 +
// xl gives x*N / 2^52 = xh*N + xl*N / 2^52 < 2^64. madd52hi is the
// instruction vpmadd52huq: c plus the high 52 bits of the product of the low
// 52 bits of a and b.
inline uint64_t madd52hi(uint64_t c, uint64_t a, uint64_t b) {
  constexpr uint64_t low52 = (1ull << 52) - 1;
  return c + (uint64_t)(((unsigned __int128)(a & low52) * (b & low52)) >> 52);
}

inline uint64_t mul_hi52(uint64_t x, uint64_t N) {
  return madd52hi((x >> 52) * N, x, N) >> 12;
}

// n^-1 mod 2^64 by Newton's iteration, for odd n.
inline uint64_t invmod2pow_ul(uint64_t n) {
  const uint32_t in = (uint32_t)n;
  uint64_t r = (n + n + n) ^ 2;                              // right in its low 5 bits
  r += r - (uint64_t)((uint32_t)r * (uint32_t)r * in);       // 10 bits
  r += r - (uint64_t)((uint32_t)r * (uint32_t)r * in);       // 20 bits
  r += r - (uint64_t)((uint32_t)r * (uint32_t)r * in);       // 32 bits
  r += r - r * r * n;                                        // 64 bits
  return r;
}

// a*b*2^-64 mod N, for a, b < N.
inline uint64_t mulmod_REDC(uint64_t a, uint64_t b, uint64_t N, uint64_t Ns) {
  uint64_t rax = a * b;
  uint64_t rcx = mul_hi(a, b);
  rax *= Ns;                          // m: a*b + m*N = 0 mod 2^64
  rcx = (rax != 0) ? rcx + 1 : rcx;   // carry out of the low words
  rax = mad_hi(rax, N, rcx);
  return (rax > N) ? rax - N : rax;
}

// x*2^-64 mod N, where rax = x*Ns mod 2^64 and x mod 2^64 != 0.
inline uint64_t onemod_REDC(uint64_t N, uint64_t rax) {
  rax = mad_hi(rax, N, 1);
  return (rax > N) ? rax - N : rax;
}

// a*2^-64 mod N, for a != 0.
inline uint64_t mod_REDC(uint64_t a, uint64_t N, uint64_t Ns) { return onemod_REDC(N, Ns * a); }

// a*2^-nstep mod N, where rax = a*Ns mod 2^64, a < N and 1 <= nstep <= 63.
// The carry of the low s bits is ceil(a / 2^s) - floor(a / 2^s), as in the
// kernel's CPU form (its GPU form tests m = a*Ns mod 2^s, the same bit).
inline uint64_t shiftmod_REDC(uint64_t a, uint64_t N, uint64_t rax, unsigned nstep) {
  rax = rax << (64 - nstep);                        // m*2^(64-s), m = a*Ns mod 2^s
  const uint64_t rcx = (a + ((1ull << nstep) - 1)) >> nstep;  // with the carry of the low s bits
  rax = mad_hi(rax, N, rcx);                        // (a + m*N) / 2^s
  return (rax > N) ? rax - N : rax;
}

// 2^-exponent mod N by the left-to-right square-and-halve ladder: r0 is the
// Montgomery form of 2^-t, t the top six bits of the exponent (>= 64), and
// bbits + 1 lower bits follow, highest first.
inline uint64_t invpowmod_REDClr(uint64_t N, uint64_t Ns, int bbits, uint64_t r0,
                                 uint32_t exponent) {
  uint64_t r = r0;
  for (; bbits >= 0; --bbits) {
    r = mulmod_REDC(r, r, N, Ns);
    if (exponent & (1u << bbits)) {
      r = (r & 1) ? r + N : r;
      r >>= 1;
    }
  }
  return mod_REDC(r, N, Ns);
}

// The ladder's start for an exponent e >= 64: bbits and r0 = 2^(64-t).
struct ladder_start {
  int bbits;
  uint64_t r0;
};

inline int bit_length(uint64_t x) { return x == 0 ? 0 : 64 - __builtin_clzll(x); }

// Valid only for e >= 64 (bit_length(e >> 1) >= 6).
inline ladder_start ladder_for(uint32_t e) {
  int i = bit_length(e >> 1);
  uint32_t t = e >> (i - 5);  // the top six bits, 32 <= t <= 63
  return {i - 6, 1ull << (64 - t)};
}

// a*a*2^-64 mod N in [0, 2N), for a < 2N and N < 2^62.
inline uint64_t sqrmod_REDC_lazy(uint64_t a, uint64_t N, uint64_t Ns) {
  uint64_t rax = a * a;
  uint64_t rcx = mul_hi(a, a);
  rax *= Ns;
  rcx = (rax != 0) ? rcx + 1 : rcx;
  return mad_hi(rax, N, rcx);
}

// 2^-exponent mod N, N < 2^62, by the kernel's CPU-form ladder
// (invpowmod_chains): the Montgomery form of 2^-(exponent+64), started from
// its top seven bits t as 2^-(t-64) mod N, squares and halves in [0, 2N).
inline uint64_t invpowmod_lazy(uint64_t N, uint64_t Ns, uint32_t exponent) {
  const uint64_t e = (uint64_t)exponent + 64;
  const int low = bit_length(e) - 7;
  const unsigned s = (unsigned)(e >> low) - 64;
  uint64_t r = s == 0 ? 1 : mad_hi(Ns << (64 - s), N, 1);
  for (int b = low - 1; b >= 0; --b) {
    r = sqrmod_REDC_lazy(r, N, Ns);
    if ((e >> b) & 1) r = ((r & 1) ? r + N : r) >> 1;
  }
  return r >= N ? r - N : r;
}
