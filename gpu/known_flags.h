// The flag words a batch must come back with, computed on the processor
// with exact 128-bit arithmetic: the residue of every prime at every test
// point of the launch chain, and the kernel's condition on it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One program and its batch.
struct selftest_case {
  std::string name;
  bool twin = false;
  int sign = 1;  // Proth search: +1 or -1
  uint32_t lanes = 2;
  uint32_t chains = 1;    // vectors per work-item
  bool cpu_form = false;  // the kernel's form for CPU devices
  bool ifma52 = false;    // D_IFMA52: its high products by AVX-512 IFMA, primes below 2^52
  size_t local_size = 0;  // 0: left to the runtime
  uint32_t nstep = 32;
  uint32_t kernel_nstep = 0;
  uint32_t d_nmin = 0, nmax = 0;
  uint64_t kmin = 0, kmax = 0;
  std::vector<uint64_t> primes;
};

// Exponents one pass of the kernel's loop body advances.
uint32_t kernel_pass(uint32_t nstep);
// The header of the case's program, in the form of the run's.
std::string selftest_header(const selftest_case &c);
// K at d_nmin: -2^-d_nmin mod p for the +1 form, else +2^-d_nmin mod p.
uint64_t exact_start(const selftest_case &c, uint64_t p);
// -p^-1 mod 2^64.
uint64_t exact_negated_inverse(uint64_t p);
// The flag word of p after the chain, with the subsections the run's rule
// lays out for the case.
uint32_t known_flag_word(const selftest_case &c, uint64_t p);
// count primes from base upwards (down: downwards).
std::vector<uint64_t> primes_near(uint64_t base, uint32_t count, bool down);
// The kmax that flags about half of the subsections of primes near p.
uint64_t dense_kmax(const selftest_case &c, uint64_t p);
