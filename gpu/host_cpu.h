// What the processor running the program can do, for the rules that choose
// a CPU device's program.
#pragma once
#if defined(__x86_64__)
#include <cpuid.h>
#endif

// AVX-512 IFMA with F and DQ (what code for skylake-avx512 needs anyway),
// and an operating system that keeps the 512-bit registers.
inline bool host_has_ifma52() {
#if defined(__x86_64__)
  unsigned a, b, c, d;
  // The operating system keeps the vector registers (XCR0: SSE, AVX,
  // opmask and both halves of zmm).
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0xe6) != 0xe6) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const unsigned wanted = bit_AVX512F | bit_AVX512DQ | bit_AVX512IFMA;
  return (b & wanted) == wanted;
#else
  return false;
#endif
}
