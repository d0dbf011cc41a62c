#ifdef _DEVICEEMU
#pragma OPENCL EXTENSION cl_amd_printf : enable
#endif

// The host prepends the #define header: D_BBITS, D_NSTEP, D_MONT_NSTEP,
// D_KERNEL_NSTEP, D_NMIN, D_NMAX, VECSIZE and the optional SEARCH_TWIN,
// D_KMIN, D_KMAX, D_SEARCH_PROTH.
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
#endif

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

// x*2^-64 mod N, where rax = x*Ns mod 2^64 and x mod 2^64 != 0.
VLONG onemod_REDC(const VLONG N, VLONG rax) {
  rax = mad_hi(rax, N, VONE);
  return (rax > N) ? rax - N : rax;
}

// a*2^-64 mod N, for a != 0.
VLONG mod_REDC(const VLONG a, const VLONG N, const VLONG Ns) {
  return onemod_REDC(N, Ns * a);
}

// a*2^-NSTEP mod N, where rax = a*Ns mod 2^64 and a < N.
#define SHIFTMOD_REDCX(NSTEP) \
VLONG shiftmod_REDC##NSTEP(const VLONG a, const VLONG N, VLONG rax) { \
  rax = rax << (64 - NSTEP);                   /* m*2^(64-s), m = a*Ns mod 2^s */ \
  VLONG rcx = a >> NSTEP;                                                      \
  rcx = (rax != VZERO) ? rcx + VONE : rcx;     /* carry of the low s bits */    \
  rax = mad_hi(rax, N, rcx);                   /* (a + m*N) / 2^s */            \
  return (rax > N) ? rax - N : rax;                                            \
}

VLONG shiftmod_REDC(const VLONG a, const VLONG N, VLONG rax) {
  rax = rax << D_MONT_NSTEP;
  VLONG rcx = a >> D_NSTEP;
  rcx = (rax != VZERO) ? rcx + VONE : rcx;
  rax = mad_hi(rax, N, rcx);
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

#define VLOAD VECSIZEIT(vload,VECSIZE)
#define VSTORE VECSIZEIT(vstore,VECSIZE)

#if VECSIZE != 2 && VECSIZE != 4 && VECSIZE != 8
#error "Invalid vecsize"
#endif

#ifdef SEARCH_TWIN
#define GPUNAME "MER GPU"
#define NSTEP_COMP <=
// Test the even one of the pair kpos, P-kpos: then v >= 1.
#define TWIN_CHOOSE_EVEN(kpos) kpos = ((kpos & VONE) != VZERO) ? my_P - kpos : kpos;
#else
#define GPUNAME "KES GPU"
#define NSTEP_COMP <
#define TWIN_CHOOSE_EVEN(kpos)
#endif
#define TWIN_CHOOSE_EVEN_K0(kpos, k0) kpos = k0; TWIN_CHOOSE_EVEN(kpos)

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

#ifdef _DEVICEEMU
// Every lane with k <= kmax, before the other conditions.
#define DEBUG_PRINT_RESULT(k, v, n) { \
  ulong dp_[VECSIZE], dk_[VECSIZE], dv_[VECSIZE]; \
  VSTORE(my_P, 0, dp_); VSTORE(k, 0, dk_); VSTORE(v, 0, dv_); \
  for (int l_ = 0; l_ < VECSIZE; l_++) \
    if (dk_[l_] <= THE_KMAX) \
      printf("%lu | %lu*2^%u(+/-)1 (%s)\n", dp_[l_], dk_[l_], (uint)((n) + dv_[l_]), GPUNAME); \
}
#else
#define DEBUG_PRINT_RESULT(k, v, n)
#endif

// Test the residue KPOS (its representative already chosen) at exponent NN
// in every lane: KPOS = k*2^v with k odd is a candidate k*2^(NN+v). Lane-wise
// selections only, so all lanes run the same instructions; a residue is
// never 0, and 0 would give k = 0, below every kmin.
#define ALL_IF_CTZLL(KPOS, NN) { \
  const VLONG kpos_ = KPOS; \
  const VLONG v_ = (VLONG)VECTORIZE(63) - clz(kpos_ & -kpos_); \
  const VLONG k_ = kpos_ >> v_; \
  DEBUG_PRINT_RESULT(k_, v_, NN) \
  my_factor_found |= V2VINT(-((k_ >= THE_KMIN) & (k_ <= THE_KMAX) & (v_ NSTEP_COMP D_NSTEP) & \
                              (v_ + (NN) NSTEP_COMP l_nmax))); \
}

__kernel void start_ns(__global ulong *P, __global ulong *Ps, __global ulong *K,
                       __global uint *factor_found_arr, const ulong d_r0) {
  const int i = get_global_id(0);
  const VLONG my_P = VLOAD(i, P);
  const VLONG my_Ps = -invmod2pow_ul(my_P);
  VLONG k0 = invpowmod_REDClr(my_P, my_Ps, D_BBITS, d_r0);
#ifdef D_SEARCH_PROTH
  k0 = my_P - k0;
#endif
  VSTORE((VINT)VECTORIZE(0), i, factor_found_arr);
  VSTORE(my_Ps, i, Ps);
  VSTORE(k0, i, K);
}

__kernel void check_more_ns(__global ulong *P, __global ulong *Psarr, __global ulong *K,
                            __global uint *factor_found_arr, const uint N, const uint shift
#ifndef D_KMIN
                            , const ulong d_kmin
#endif
#ifndef D_KMAX
                            , const ulong d_kmax
#endif
                            ) {
  const int i = get_global_id(0);
  // Exponents in 64 bits: near 2^32 the launch's end and the last pass's n
  // would wrap.
  ulong l_nmax = (ulong)N + D_KERNEL_NSTEP;
  if (l_nmax > D_NMAX) l_nmax = D_NMAX;
  const VLONG Ps = VLOAD(i, Psarr);
  VLONG k0 = VLOAD(i, K);
  const VLONG my_P = VLOAD(i, P);
  VINT my_factor_found = (VINT)VECTORIZE(0);
  if (N != D_NMIN) my_factor_found = VLOAD(i, factor_found_arr) << shift;
  ulong n = N;
#if D_NSTEP == 32
  do {
    const VLONG kPs = k0 * Ps;
    VLONG kpos;
    TWIN_CHOOSE_EVEN_K0(kpos, k0)
    ALL_IF_CTZLL(kpos, n)
    n += 32;
    kpos = shiftmod_REDC(k0, my_P, kPs);
    TWIN_CHOOSE_EVEN(kpos)
    ALL_IF_CTZLL(kpos, n)
    n += 32;
    k0 = onemod_REDC(my_P, kPs);
  } while (n < l_nmax);
#elif D_NSTEP == 22
  do {
    const VLONG kPs = k0 * Ps;
    VLONG kpos;
    TWIN_CHOOSE_EVEN_K0(kpos, k0)
    ALL_IF_CTZLL(kpos, n)
    n += 21;
    kpos = shiftmod_REDC21(k0, my_P, kPs);
    TWIN_CHOOSE_EVEN(kpos)
    ALL_IF_CTZLL(kpos, n)
    n += 21;
    kpos = shiftmod_REDC42(k0, my_P, kPs);
    TWIN_CHOOSE_EVEN(kpos)
    ALL_IF_CTZLL(kpos, n)
    n += 22;
    k0 = onemod_REDC(my_P, kPs);
  } while (n < l_nmax);
#else
  do {
    VLONG kpos;
    TWIN_CHOOSE_EVEN_K0(kpos, k0)
    ALL_IF_CTZLL(kpos, n)
    kpos = k0 * Ps;
    n += D_NSTEP;
    k0 = shiftmod_REDC(k0, my_P, kpos);
  } while (n < l_nmax);
#endif
  VSTORE(my_factor_found, i, factor_found_arr);
  if (n < D_NMAX) VSTORE(k0, i, K);
}
