#ifdef _DEVICEEMU
#pragma OPENCL EXTENSION cl_amd_printf : enable
#endif

// The host prepends the #define header: D_BBITS, D_NSTEP, D_MONT_NSTEP,
// D_KERNEL_NSTEP, D_NMIN, D_NMAX, VECSIZE and the optional D_CHAINS, D_IFMA52,
// SEARCH_TWIN, D_KMIN, D_KMAX, D_SEARCH_PROTH.
//
// Every routine works lane by lane on VECSIZE 64-bit lanes, one odd modulus
// N < 2^63 per lane. Conditionals are per-lane selections, never branches.
// The processor-side copy of these routines is gpu/montgomery.h: keep the
// two the same step for step.

#define VECSIZEIT2(x,y) x##y
#define VECSIZEIT(x,y) VECSIZEIT2(x,y)
#define VLONG VECSIZEIT(ulong,VECSIZE)
#define VINT VECSIZEIT(uint,VECSIZE)

#if VECSIZE == 2
#define VECTORIZE(x) ((x),(x))
#elif VECSIZE == 3
#define VECTORIZE(x) ((x),(x),(x))
#elif VECSIZE == 4
#define VECTORIZE(x) ((x),(x),(x),(x))
#elif VECSIZE == 8
#define VECTORIZE(x) ((x),(x),(x),(x),(x),(x),(x),(x))
#elif VECSIZE == 16
#define VECTORIZE(x) ((x),(x),(x),(x),(x),(x),(x),(x),(x),(x),(x),(x),(x),(x),(x),(x))
#endif

// D_CHAINS, written for CPU devices only, selects their form of
// check_more_ns: D_CHAINS vectors per work-item walked side by side
// (independent chains of multiplications that a processor overlaps), whole
// passes apart from the last, and the hit test without a count of trailing
// zeros where it applies. A GPU runs one vector per work-item in the loop
// of before.
#ifdef D_CHAINS
#define CPU_FORM
#else
#define D_CHAINS 1
#endif
#define EACH_CHAIN(c) _Pragma("unroll") for (int c = 0; c < D_CHAINS; c++)

#define V2VINT(x) VECSIZEIT(convert_uint,VECSIZE)(x)
#define V2VLONG(x) VECSIZEIT(convert_ulong,VECSIZE)(x)

#define VZERO ((VLONG)VECTORIZE(0))
#define VONE ((VLONG)VECTORIZE(1))

// n^-1 mod 2^64 by Newton's iteration, for odd n.
VLONG invmod2pow_ul(const VLONG n) {
  const VINT in = V2VINT(n);
  VLONG r = (n + n + n) ^ ((VLONG)VECTORIZE(2));  // right in its low 5 bits
  r += r - V2VLONG(V2VINT(r) * V2VINT(r) * in);    // 10 bits
  r += r - V2VLONG(V2VINT(r) * V2VINT(r) * in);    // 20 bits
  r += r - V2VLONG(V2VINT(r) * V2VINT(r) * in);    // 32 bits
  r += r - r * r * n;                              // 64 bits
  return r;
}

// a*b*2^-64 mod N, for a, b < N.
VLONG mulmod_REDC(const VLONG a, const VLONG b, const VLONG N, const VLONG Ns) {
  VLONG rax = a * b;
  VLONG rcx = mul_hi(a, b);
  rax *= Ns;                                  // m: a*b + m*N = 0 mod 2^64
  rcx = (rax != VZERO) ? rcx + VONE : rcx;    // carry out of the low words
  rax = mad_hi(rax, N, rcx);
  return (rax > N) ? rax - N : rax;
}

// The loop's high products x*N / 2^64 + c. D_IFMA52, written for CPU devices
// with AVX-512 IFMA when every N is below 2^52, builds them from the 52-bit
// multiplier: x = xh*2^52 + xl gives x*N / 2^52 = xh*N + xl*N / 2^52 < 2^64,
// and vpmadd52huq adds the high 52 bits of xl*N (it reads the low 52 bits of
// x). PoCL's code generator takes the instruction only as inline assembly on
// whole registers, so sixteen lanes go as two halves.
#ifdef D_IFMA52
#if VECSIZE == 16
#define IFMA_VLONG ulong8
#else
#define IFMA_VLONG VLONG
#endif
__attribute__((always_inline)) inline IFMA_VLONG hi52(const IFMA_VLONG x, const IFMA_VLONG N) {
  IFMA_VLONG acc = (x >> 52) * N;
  __asm__("vpmadd52huq %2, %1, %0" : "+v"(acc) : "v"(x), "v"(N));
  return acc >> 12;
}
__attribute__((always_inline)) inline VLONG mad_hi_N(const VLONG x, const VLONG N, const VLONG c) {
#if VECSIZE == 16
  return (VLONG)(hi52(x.lo, N.lo), hi52(x.hi, N.hi)) + c;
#else
  return hi52(x, N) + c;
#endif
}
#else
#define mad_hi_N mad_hi
#endif
// A shift's multiplier m*2^(64-s) has s significant bits: up to 32 the
// product of 32-bit pieces takes two multiplications, fewer than the above.
#define mad_hi_shift(NSTEP, x, N, c) ((NSTEP) > 32 ? mad_hi_N(x, N, c) : mad_hi(x, N, c))

// x*2^-64 mod N, where rax = x*Ns mod 2^64 and x mod 2^64 != 0.
VLONG onemod_REDC(const VLONG N, VLONG rax) {
  rax = mad_hi_N(rax, N, VONE);
  return (rax > N) ? rax - N : rax;
}

// a*2^-64 mod N, for a != 0.
VLONG mod_REDC(const VLONG a, const VLONG N, const VLONG Ns) {
  return onemod_REDC(N, Ns * a);
}

// a*2^-NSTEP mod N, where rax = a*Ns mod 2^64 and a < N. The carry of the
// low s bits of a + m*N is 1 exactly when those of a are nonzero (m = a*Ns
// mod 2^s, Ns odd): the CPU form takes it as ceil(a / 2^s), two operations
// fewer than the GPU form's test of m.
#ifdef CPU_FORM
#define SHIFT_CARRY(a, rax, NSTEP) VLONG rcx = (a + ((1ul << (NSTEP)) - 1)) >> (NSTEP);
#else
#define SHIFT_CARRY(a, rax, NSTEP) \
  VLONG rcx = a >> (NSTEP);                                                    \
  rcx = (rax != VZERO) ? rcx + VONE : rcx;     /* carry of the low s bits */
#endif
#define SHIFTMOD_REDCX(NSTEP) \
VLONG shiftmod_REDC##NSTEP(const VLONG a, const VLONG N, VLONG rax) { \
  rax = rax << (64 - NSTEP);                   /* m*2^(64-s), m = a*Ns mod 2^s */ \
  SHIFT_CARRY(a, rax, NSTEP)                                                   \
  rax = mad_hi_shift(NSTEP, rax, N, rcx);      /* (a + m*N) / 2^s */            \
  return (rax > N) ? rax - N : rax;                                            \
}

VLONG shiftmod_REDC(const VLONG a, const VLONG N, VLONG rax) {
  rax = rax << D_MONT_NSTEP;
  SHIFT_CARRY(a, rax, D_NSTEP)
  rax = mad_hi_shift(D_NSTEP, rax, N, rcx);
  return (rax > N) ? rax - N : rax;
}

#if D_NSTEP == 22
SHIFTMOD_REDCX(21)
SHIFTMOD_REDCX(42)
#endif

// 2^-D_NMIN mod N by a left-to-right square-and-halve ladder: r0 is the
// Montgomery form of 2^-t, t the top six bits of D_NMIN; the lower bits of
// D_NMIN follow, highest first.
VLONG invpowmod_REDClr(const VLONG N, const VLONG Ns, int bbits, const ulong r0) {
  VLONG r = (VLONG)VECTORIZE(r0);
  for (; bbits >= 0; --bbits) {
    r = mulmod_REDC(r, r, N, Ns);
    if (D_NMIN & (1u << bbits)) {
      r = ((r & VONE) != VZERO) ? r + N : r;
      r >>= 1;
    }
  }
  return mod_REDC(r, N, Ns);
}

// a*a*2^-64 mod N left in [0, 2N), for a < 2N and N < 2^62: then
// (a*a + m*N) / 2^64 < (4N/2^64 + 1) N < 2N.
VLONG sqrmod_REDC_lazy(const VLONG a, const VLONG N, const VLONG Ns) {
  VLONG rax = a * a;
  VLONG rcx = mul_hi(a, a);
  rax *= Ns;
  rcx = (rax != VZERO) ? rcx + VONE : rcx;
  return mad_hi(rax, N, rcx);
}

// The CPU form's ladder, for the D_CHAINS vectors N[c] (below 2^62) in
// lockstep, into r[c]: 2^-D_NMIN mod N as the Montgomery form of
// 2^-(D_NMIN+64), so that no REDC ends it. The top seven bits t of that
// exponent (64 <= t < 128) give the start 2^(64-t) = 2^-(t-64) mod N, a
// shift's REDC of 1; the lower bits follow, highest first, the squares and
// halves left in [0, 2N); one subtraction ends it. Inlined, so that the
// chains stay in registers; the loop is not unrolled (on PoCL the unrolled
// ladder took a sixth longer).
#define CHAIN_E ((ulong)D_NMIN + 64)
__attribute__((always_inline)) inline void invpowmod_chains(VLONG *r, const VLONG *N,
                                                            const VLONG *Ns) {
  const int low = 57 - (int)clz(CHAIN_E);  // bits below the top seven
  const uint s = (uint)(CHAIN_E >> low) - 64;
  EACH_CHAIN(c) r[c] = s == 0 ? VONE : mad_hi(Ns[c] << (64 - s), N[c], VONE);
  _Pragma("nounroll") for (int b = low - 1; b >= 0; --b) {
    EACH_CHAIN(c) r[c] = sqrmod_REDC_lazy(r[c], N[c], Ns[c]);
    if ((CHAIN_E >> b) & 1) {
      EACH_CHAIN(c) {
        r[c] = ((r[c] & VONE) != VZERO) ? r[c] + N[c] : r[c];
        r[c] >>= 1;
      }
    }
  }
  EACH_CHAIN(c) r[c] = (r[c] >= N[c]) ? r[c] - N[c] : r[c];
}

#define VLOAD VECSIZEIT(vload,VECSIZE)
#define VSTORE VECSIZEIT(vstore,VECSIZE)

#if VECSIZE != 2 && VECSIZE != 4 && VECSIZE != 8 && VECSIZE != 16
#error "Invalid vecsize"
#endif

#ifdef SEARCH_TWIN
#define GPUNAME "MER GPU"
#define NSTEP_COMP <=
// The even one of the pair kpos, P-kpos: then v >= 1.
#define TWIN_EVEN(kpos, P) (((kpos) & VONE) != VZERO ? (P) - (kpos) : (kpos))
// A test point t flags the exponents t+v, v below WINDOW and t+v below
// the launch's end plus REACH.
#define WINDOW (D_NSTEP + 1)
#define REACH 1
#else
#define GPUNAME "KES GPU"
#define NSTEP_COMP <
#define TWIN_EVEN(kpos, P) (kpos)
#define WINDOW (D_NSTEP)
#define REACH 0
#endif

#ifdef D_KMIN
#define THE_KMIN D_KMIN
#else
#define THE_KMIN d_kmin
#endif
#ifdef D_KMAX
#define THE_KMAX D_KMAX
#else
#define THE_KMAX d_kmax
#endif

// Without a count of trailing zeros: with w the lowest set bit of kpos
// (0 when it is bit 32 or higher), kpos = k*w with k odd, and k <= kmax
// exactly when kpos < (kmax+1)*w, one 32x32-bit product. It needs kmax < 2^31
// and every v of the window below 32.
#if defined(CPU_FORM) && defined(D_KMAX) && WINDOW <= 32 && !defined(_DEVICEEMU)
#define HIT_BY_PRODUCT
#endif

#ifdef _DEVICEEMU
// Every lane with k <= kmax, before the other conditions.
#define DEBUG_PRINT_RESULT(k, v, n) { \
  ulong dp_[VECSIZE], dk_[VECSIZE], dv_[VECSIZE]; \
  VSTORE(my_P[c], 0, dp_); VSTORE(k, 0, dk_); VSTORE(v, 0, dv_); \
  for (int l_ = 0; l_ < VECSIZE; l_++) \
    if (dk_[l_] <= THE_KMAX) \
      printf("%lu | %lu*2^%u(+/-)1 (%s)\n", dp_[l_], dk_[l_], (uint)((n) + dv_[l_]), GPUNAME); \
}
#else
#define DEBUG_PRINT_RESULT(k, v, n)
#endif

// Tests the residue KPOS of chain c at exponent NN in every lane: KPOS = k*2^v
// with k odd is a candidate k*2^(NN+v) when kmin <= k <= kmax, v is inside
// the window and NN+v inside the launch. WLIM is 2^(the exponents left from
// NN), at most 2^WINDOW; in whole passes the window is the bound. A lane's
// hit sets its hits word to all ones. Lane-wise selections only; a residue
// is never 0, and 0 would give k = 0, below every kmin.
#ifdef HIT_BY_PRODUCT
#define TEST_POINT(KPOS, NN, WLIM) { \
  const VLONG r_ = KPOS; \
  const VLONG kpos_ = TWIN_EVEN(r_, my_P[c]); \
  const VLONG w_ = (kpos_ & -kpos_) & 0xfffffffful; \
  hits[c] |= as_VLONG((kpos_ < w_ * ((ulong)THE_KMAX + 1)) & (kpos_ >= w_ * (ulong)THE_KMIN) & \
                      (w_ < (ulong)(WLIM))); \
}
#else
#define TEST_POINT(KPOS, NN, WLIM) { \
  const VLONG r_ = KPOS; \
  const VLONG kpos_ = TWIN_EVEN(r_, my_P[c]); \
  const VLONG v_ = (VLONG)VECTORIZE(63) - clz(kpos_ & -kpos_); \
  const VLONG k_ = kpos_ >> v_; \
  DEBUG_PRINT_RESULT(k_, v_, NN) \
  hits[c] |= as_VLONG((k_ >= THE_KMIN) & (k_ <= THE_KMAX) & (v_ NSTEP_COMP D_NSTEP) & \
                      (v_ + (NN) NSTEP_COMP l_nmax)); \
}
#endif
#define as_VLONG VECSIZEIT(as_ulong,VECSIZE)

// 2^(exponents a test point at t may still flag), 0 when none.
ulong window_limit(const ulong t, const ulong l_nmax) {
  if (t >= l_nmax + REACH) return 0;
  const ulong left = l_nmax + REACH - t;
  return left >= WINDOW ? (1ul << WINDOW) : (1ul << left);
}

#ifdef CPU_FORM
// The chains' inverses Ps and starting residues k0 (2^-D_NMIN mod P, for +1
// its negative): start_ns's work, which the CPU form's first launch of a
// batch does itself.
__attribute__((always_inline)) inline void chain_starts(VLONG *k0, VLONG *Ps, const VLONG *P) {
  EACH_CHAIN(c) Ps[c] = -invmod2pow_ul(P[c]);
  invpowmod_chains(k0, P, Ps);
#ifdef D_SEARCH_PROTH
  EACH_CHAIN(c) k0[c] = P[c] - k0[c];
#endif
}
#endif

__kernel void start_ns(__global ulong *P, __global ulong *Ps, __global ulong *K,
                       __global uint *factor_found_arr, const ulong d_r0) {
  const int i = get_global_id(0) * D_CHAINS;
  VLONG my_P[D_CHAINS], my_Ps[D_CHAINS], k0[D_CHAINS];
#ifdef CPU_FORM
  EACH_CHAIN(c) my_P[c] = VLOAD(i + c, P);
  chain_starts(k0, my_Ps, my_P);
#else
  EACH_CHAIN(c) {
    my_P[c] = VLOAD(i + c, P);
    my_Ps[c] = -invmod2pow_ul(my_P[c]);
  }
  k0[0] = invpowmod_REDClr(my_P[0], my_Ps[0], D_BBITS, d_r0);
#ifdef D_SEARCH_PROTH
  EACH_CHAIN(c) k0[c] = my_P[c] - k0[c];
#endif
#endif
  EACH_CHAIN(c) {
    VSTORE((VINT)VECTORIZE(0), i + c, factor_found_arr);
    VSTORE(my_Ps[c], i + c, Ps);
    VSTORE(k0[c], i + c, K);
  }
}

// One pass of the loop body from n, each chain; WL(t) is the WLIM of the test
// point t.
#if D_NSTEP == 32
#define PASS_LENGTH 64
#define PASS(WL) EACH_CHAIN(c) { \
    const VLONG kPs = k0[c] * Ps[c]; \
    TEST_POINT(k0[c], n, WL(n)) \
    TEST_POINT(shiftmod_REDC(k0[c], my_P[c], kPs), n + 32, WL(n + 32)) \
    k0[c] = onemod_REDC(my_P[c], kPs); \
  } \
  n += 64;
#elif D_NSTEP == 22
#define PASS_LENGTH 64
#define PASS(WL) EACH_CHAIN(c) { \
    const VLONG kPs = k0[c] * Ps[c]; \
    TEST_POINT(k0[c], n, WL(n)) \
    TEST_POINT(shiftmod_REDC21(k0[c], my_P[c], kPs), n + 21, WL(n + 21)) \
    TEST_POINT(shiftmod_REDC42(k0[c], my_P[c], kPs), n + 42, WL(n + 42)) \
    k0[c] = onemod_REDC(my_P[c], kPs); \
  } \
  n += 64;
#else
#define PASS_LENGTH D_NSTEP
#define PASS(WL) EACH_CHAIN(c) { \
    TEST_POINT(k0[c], n, WL(n)) \
    k0[c] = shiftmod_REDC(k0[c], my_P[c], k0[c] * Ps[c]); \
  } \
  n += D_NSTEP;
#endif
#define WHOLE_WINDOW(t) (1ul << WINDOW)
#define CUT_WINDOW(t) window_limit(t, l_nmax)

// The CPU form takes one more argument, starts_here: nonzero on the first
// launch of a batch whose starting residues the device computes. That
// launch computes them as start_ns does, keeps them in registers, and
// stores them (with the inverses) only for the launches after it.
__kernel void check_more_ns(__global ulong *P, __global ulong *Psarr, __global ulong *K,
                            __global uint *factor_found_arr, const uint N, const uint shift
#ifndef D_KMIN
                            , const ulong d_kmin
#endif
#ifndef D_KMAX
                            , const ulong d_kmax
#endif
#ifdef CPU_FORM
                            , const uint starts_here
#endif
                            ) {
  const int i = get_global_id(0) * D_CHAINS;
  // Exponents in 64 bits: near 2^32 the launch's end and the last pass's n
  // would wrap.
  ulong l_nmax = (ulong)N + D_KERNEL_NSTEP;
  if (l_nmax > D_NMAX) l_nmax = D_NMAX;
  VLONG Ps[D_CHAINS], k0[D_CHAINS], my_P[D_CHAINS], hits[D_CHAINS];
  EACH_CHAIN(c) {
    my_P[c] = VLOAD(i + c, P);
    hits[c] = VZERO;
  }
#ifdef CPU_FORM
  if (starts_here)
    chain_starts(k0, Ps, my_P);
  else
#endif
  {
    EACH_CHAIN(c) {
      Ps[c] = VLOAD(i + c, Psarr);
      k0[c] = VLOAD(i + c, K);
    }
  }
  ulong n = N;
#ifdef CPU_FORM
  // Whole passes, whose windows all end inside the launch, then the last
  // one, cut at l_nmax; N < l_nmax, so there is at least one pass.
  while (n + PASS_LENGTH <= l_nmax) {
    PASS(WHOLE_WINDOW)
  }
  if (n < l_nmax) {
    PASS(CUT_WINDOW)
  }
#else
  do {
    PASS(WHOLE_WINDOW)
  } while (n < l_nmax);
#endif
#ifdef CPU_FORM
  VINT any_flag = (VINT)VECTORIZE(0u);
#endif
  EACH_CHAIN(c) {
    VINT my_factor_found = V2VINT(hits[c]) & (VINT)VECTORIZE(1u);
    if (N != D_NMIN) my_factor_found |= VLOAD(i + c, factor_found_arr) << shift;
    VSTORE(my_factor_found, i + c, factor_found_arr);
    if (n < D_NMAX) VSTORE(k0[c], i + c, K);
#ifdef CPU_FORM
    if (starts_here && n < D_NMAX) VSTORE(Ps[c], i + c, Psarr);
    any_flag |= my_factor_found;
#endif
  }
#ifdef CPU_FORM
  // After the flags, a word per work-item telling whether any of its primes
  // is flagged: the host reads those and only the flags they point to.
  factor_found_arr[get_global_size(0) * (D_CHAINS * VECSIZE) + get_global_id(0)] =
      any((any_flag & (VINT)VECTORIZE(0xffu)) != (VINT)VECTORIZE(0u)) ? 1u : 0u;
#endif
}
