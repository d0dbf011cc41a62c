// The final tests of a candidate and the factor line.
#include <cinttypes>
#include <cstdio>

#include "driver/driver.h"
#include "search/decode.h"
#include "search/params.h"
#include "search/terms.h"

namespace {

// x = k*2^e + c as a 64-bit value; the callers keep it below 2^64.
uint64_t term(uint64_t k, uint32_t e, int c) { return (k << e) + (uint64_t)(int64_t)c; }

// The quick rejections: x mod q for primes whose order of 2 is small.
bool has_tiny_factor(uint64_t k, uint32_t n, int c) {
  uint64_t x = term(k, n % 4, c) % 15;
  if (x % 3 == 0 || x % 5 == 0) return true;
  if (term(k, n % 3, c) % 7 == 0) return true;
  if (k < (1ull << 56) && term(k, n % 8, c) % 17 == 0) return true;
  if (k < (1ull << 54) && term(k, n % 10, c) % 11 == 0) return true;
  if (k < (1ull << 53) && term(k, n % 11, c) % 23 == 0) return true;
  if (k < (1ull << 52) && term(k, n % 12, c) % 13 == 0) return true;
  if (k < (1ull << 46) && term(k, n % 18, c) % 19 == 0) return true;
  if (k < (1ull << 54) && term(k, n % 10, c) % 31 == 0) return true;
  return false;
}

}  // namespace

bool candidate_passes(uint32_t n, uint64_t k, int c) {
  if (k % params.modulus != params.modshift) return false;
  if (n < params.nmin || n >= params.nmax) return false;
  // A listed term is reported whatever its small factors. Without an input
  // file the bitmaps only list the terms left (each form of a twin is
  // reported on its own).
  if (params.input != nullptr) return term_listed(k / params.modulus - params.kmin_quot, n);
  return !has_tiny_factor(k, n, c) && small_prime_factor(k, n, c) == 0;
}

void check_candidate(uint32_t n, uint64_t p, uint64_t k, int c) {
  if (candidate_passes(n, k, c)) report_factor(p, k, n, c);
}
