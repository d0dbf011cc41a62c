// The plain processor walk the device benchmarks are measured against: the
// kernel's 32 form for the +1 search on one prime, from its starting
// residue on, with the processor-side Montgomery routines.
#pragma once
#include <cstdint>

#include "gpu/montgomery.h"

inline uint32_t plain_walk(uint64_t p, uint64_t kmax, uint32_t nmin, uint32_t nmax) {
  const uint64_t ps = -invmod2pow_ul(p);
  const ladder_start l = ladder_for(nmin);
  uint64_t k0 = p - invpowmod_REDClr(p, ps, l.bbits, l.r0, nmin);
  uint32_t found = 0;
  auto test = [&](uint64_t kpos, uint32_t n) {
    const uint32_t v = (uint32_t)__builtin_ctzll(kpos);
    const uint64_t k = kpos >> v;
    found |= k <= kmax && v < 32 && n + v < nmax;
  };
  for (uint32_t n = nmin; n < nmax;) {
    const uint64_t kps = k0 * ps;
    test(k0, n);
    n += 32;
    test(shiftmod_REDC(k0, p, kps, 32), n);
    n += 32;
    k0 = onemod_REDC(p, kps);
  }
  return found;
}
